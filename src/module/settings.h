// The module's php.ini settings. All are PHP_INI_SYSTEM, so they are read once at start-up
// into plain process-wide values that worker threads may read without the engine.
#pragma once

#include "transport/retry.h"

#include <cstddef>
#include <string>

struct mirvo_settings {
    bool keepalive = true;          // mirvo.keepalive: synchronous sends reuse connections
    long async_workers = 2;         // mirvo.async_workers: 0 = one thread per message
    long async_queue_size = 10000;  // mirvo.async_queue_size: messages waiting, at most
    double shutdown_timeout = 30;   // mirvo.shutdown_timeout: seconds to drain at exit
    double async_timeout = 10;      // mirvo.async_timeout: seconds per background transfer
    double timeout = 0;             // mirvo.timeout: seconds per synchronous transfer, 0 = none
    retry_mode async_retry = retry_mode::safe; // mirvo.async_retry: which outcomes are attempted again
    double async_deadline = 300;    // mirvo.async_deadline: seconds from sendAsync to the last attempt
    double async_backoff = 0.1;     // mirvo.async_backoff: first pause between attempts, doubling
    double async_backoff_max = 5;   // mirvo.async_backoff_max: longest pause between attempts
    bool async_http2 = true;        // mirvo.async_http2: background transfers may use HTTP/2
    long schema_cache_size = 64;    // mirvo.schema_cache_size: parsed schemas per thread
    std::string cafile;             // mirvo.cafile, else the build's CA; empty = libcurl's store
    std::string portal_url;         // mirvo.portal_url, else the build's portal endpoint
};

// Filled by mirvo_settings_startup; read-only afterwards.
extern mirvo_settings mirvo_config;

// Registers the entries and reads them (module start-up); unregisters them (shut-down).
void mirvo_settings_startup(int type, int module_number);
void mirvo_settings_shutdown(int type, int module_number);

// The CA bundle every transfer trusts: mirvo.cafile, else the build's, else nullptr
// (libcurl's default store).
const char *mirvo_trusted_cafile();
