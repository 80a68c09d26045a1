// Mirvo::flush and Mirvo::asyncStats: what a script can learn about its background
// deliveries. Both are static and process-wide.
#include "module/php_mirvo.h"
#include "transport/async/pool.h"

PHP_METHOD(Mirvo, flush)
{
    double timeout = 30.0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
        Z_PARAM_OPTIONAL
        Z_PARAM_DOUBLE(timeout)
    ZEND_PARSE_PARAMETERS_END();
    RETURN_BOOL(async_flush(timeout));
}

PHP_METHOD(Mirvo, asyncStats)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const async_counters now = async_stats();
    array_init_size(return_value, 7);
    add_assoc_long(return_value, "queued", static_cast<zend_long>(now.queued));
    add_assoc_long(return_value, "in_flight", static_cast<zend_long>(now.in_flight));
    add_assoc_long(return_value, "delivered", static_cast<zend_long>(now.delivered));
    add_assoc_long(return_value, "failed", static_cast<zend_long>(now.failed));
    add_assoc_long(return_value, "rejected", static_cast<zend_long>(now.rejected));
    add_assoc_long(return_value, "retried", static_cast<zend_long>(now.retried));
    add_assoc_long(return_value, "waiting", static_cast<zend_long>(now.waiting));
}
