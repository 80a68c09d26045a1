// The module's php.ini settings. PHP applies a value at start-up (php.ini, -d), in an FPM child
// after the master forked it (the pool's php_admin_value / php_value), and at request start
// for Apache's per-directory and virtual-host values; each time it is read strictly into the
// values of the PHP thread that runs the request (module globals: one set per thread under
// ZTS). Two scopes:
//
// - request settings (CA, portal, time limits, keep-alive, schema cache) are read from this
//   thread's values at the call that uses them. Whatever a worker thread needs of them is
//   copied into the message's record (the CA's path, the transfer's time limit);
// - pool settings (workers, queue size, shutdown bound) shape the process-wide delivery pool:
//   they are copied once, on the PHP thread of the process's first sendAsync, into a snapshot
//   that any thread may read, that never changes afterwards and is never destroyed.
//
// Worker threads never read this thread's values and never call the engine.
#pragma once

#include <cstddef>

// One thread's values. Plain data: the engine allocates it per thread under ZTS. The texts
// point into the engine's copy of the setting, valid on this thread until the value changes
// (the end of the request, for a per-directory value) or the module shuts down: copy them
// before handing them to another thread.
struct mirvo_settings {
    bool keepalive;           // mirvo.keepalive (request): synchronous sends reuse connections
    long async_workers;       // mirvo.async_workers (pool): 0 = one thread per message
    long async_queue_size;    // mirvo.async_queue_size (pool): messages waiting, at most
    double shutdown_timeout;  // mirvo.shutdown_timeout (pool): seconds to drain at exit
    double async_timeout;     // mirvo.async_timeout (request): seconds per background transfer
    double timeout;           // mirvo.timeout (request): seconds per synchronous transfer, 0 = none
    double connect_timeout;   // mirvo.connect_timeout (request): seconds to connect, within timeout; 0 = libcurl's
    long async_retry;         // mirvo.async_retry (request): its word's index, read by retry_mode_of
    double async_deadline;    // mirvo.async_deadline (request): seconds from sendAsync to the last attempt, 0 = none
    double async_backoff;     // mirvo.async_backoff (pool): first pause between attempts, doubling
    double async_backoff_max; // mirvo.async_backoff_max (pool): longest pause between attempts
    bool async_http2;         // mirvo.async_http2 (pool): the pool's transfers may use HTTP/2
    long schema_cache_size;   // mirvo.schema_cache_size (request): parsed schemas per thread
    const char *cafile;       // mirvo.cafile (request), "" = the build's CA or libcurl's store
    const char *portal_url;   // mirvo.portal_url (request), "" = the build's endpoint
    const char *spool_dir;    // mirvo.spool_dir (pool): write-ahead spool of sendAsync, "" = none
    long spool_sync;          // mirvo.spool_sync (pool): fdatasync period in ms, 0 ("off") = never
    long async_report_buffer; // mirvo.async_report_buffer (pool): delivery reports kept per PHP thread
    long async_order;         // mirvo.async_order (pool): 1 = call order per topic URL, else none
    bool async_idempotency_key; // mirvo.async_idempotency_key (request): sendAsync sends its message id
    long spool_max_mb;        // mirvo.spool_max_mb (pool): MiB all spool files of the directory may hold, 0 = no bound
};

// This PHP thread's values (request settings). PHP threads only.
const mirvo_settings &mirvo_request_settings();
// Changes whenever one of this thread's settings takes a new value: what was worked out from
// them holds while it stays the same.
unsigned long mirvo_settings_revision();

// The delivery pool's settings of this process: on the first call, a copy of the calling PHP
// thread's values; the same afterwards. When the caller's pool settings differ from the
// pool's (Apache virtual hosts with their own values), the first such call of the process
// warns once. PHP threads only; call it before handing a message to the pool.
const mirvo_settings &mirvo_pool_settings_for_call();
// The snapshot taken by mirvo_pool_settings_for_call (the built-in defaults before): any
// thread. Only its pool settings are meaningful; its texts of request settings are empty.
const mirvo_settings &mirvo_pool_settings();

// Registers the entries and reads them (module start-up); unregisters them (shut-down).
void mirvo_settings_startup(int type, int module_number);
void mirvo_settings_shutdown(int type, int module_number);
// Module-globals constructor (each thread's values before PHP applies the settings).
void mirvo_settings_globals_init(void *globals);

// The CA bundle this thread's transfers trust: mirvo.cafile, else the build's, else nullptr
// (libcurl's default store). PHP threads only; valid until the request ends.
const char *mirvo_trusted_cafile();
// The developer-portal endpoint: mirvo.portal_url, else the build's. PHP threads only.
const char *mirvo_portal_url();
