// Mirvo::flush, Mirvo::asyncStats, Mirvo::onDelivery and Mirvo::poll: what a script can learn
// about its background deliveries. All are static: the counters are the process's, the
// callback and its reports this PHP thread's.
#include "module/php_mirvo.h"
#include "transport/async/pool.h"
#include "transport/spool.h"
#include "transport/async/reports.h"

// With no argument the timeout is 30.0; the result is what reports_flush returns, unless an
// exception is pending.
PHP_METHOD(Mirvo, flush)
{
    double timeout = 30.0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
        Z_PARAM_OPTIONAL
        Z_PARAM_DOUBLE(timeout)
    ZEND_PARSE_PARAMETERS_END();
    const bool empty = reports_flush(timeout);
    // Comes before the exception check, so it runs even when the flush left an exception pending.
    spool_log_warning();
    if (EG(exception)) {
        RETURN_THROWS();
    }
    RETURN_BOOL(empty);
}

PHP_METHOD(Mirvo, asyncStats)
{
    ZEND_PARSE_PARAMETERS_NONE();
    // One copy supplies the first seven values; reports_dropped is read separately, after it. When
    // a pool worker settles a failed attempt that gets another try, the message moves from
    // in_flight to waiting and adds nothing to failed.
    const async_counters now = async_stats();
    array_init_size(return_value, 8);
    add_assoc_long(return_value, "queued", static_cast<zend_long>(now.queued));
    add_assoc_long(return_value, "in_flight", static_cast<zend_long>(now.in_flight));
    add_assoc_long(return_value, "delivered", static_cast<zend_long>(now.delivered));
    add_assoc_long(return_value, "failed", static_cast<zend_long>(now.failed));
    add_assoc_long(return_value, "rejected", static_cast<zend_long>(now.rejected));
    add_assoc_long(return_value, "retried", static_cast<zend_long>(now.retried));
    add_assoc_long(return_value, "waiting", static_cast<zend_long>(now.waiting));
    add_assoc_long(return_value, "reports_dropped", static_cast<zend_long>(reports_dropped()));
}

PHP_METHOD(Mirvo, onDelivery)
{
    zend_fcall_info fci;
    zend_fcall_info_cache fcc;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_FUNC_OR_NULL(fci, fcc)
    ZEND_PARSE_PARAMETERS_END();
    // For null, fci stays uninitialized and nullptr is passed on. Otherwise the pointer leads into
    // this call's local fci, so it is valid only until the method returns.
    reports_set_callback(ZEND_FCI_INITIALIZED(fci) ? &fci.function_name : nullptr);
}

PHP_METHOD(Mirvo, poll)
{
    double timeout = 0.0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
        Z_PARAM_OPTIONAL
        Z_PARAM_DOUBLE(timeout)
    ZEND_PARSE_PARAMETERS_END();
    const long served = reports_poll(timeout);
    // With an exception pending, the count in served is dropped and the script sees the exception
    // instead.
    if (EG(exception)) {
        RETURN_THROWS();
    }
    RETURN_LONG(served);
}
