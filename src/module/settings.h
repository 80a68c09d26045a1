// The module's php.ini settings. All are PHP_INI_SYSTEM, so they are read once at start-up
// into plain process-wide values that worker threads may read without the engine.
#pragma once

#include <cstddef>
#include <string>

struct mirvo_settings {
    bool keepalive = true;          // mirvo.keepalive: synchronous sends reuse connections
    long async_workers = 2;         // mirvo.async_workers: 0 = one thread per message
    long async_queue_size = 10000;  // mirvo.async_queue_size: messages waiting, at most
    double shutdown_timeout = 30;   // mirvo.shutdown_timeout: seconds to drain at exit
    double async_timeout = 10;      // mirvo.async_timeout: seconds per background transfer
    double timeout = 0;             // mirvo.timeout: seconds per synchronous transfer, 0 = none
    long schema_cache_size = 64;    // mirvo.schema_cache_size: parsed schemas per thread
    std::string cafile;             // mirvo.cafile, else the build's CA; empty = libcurl's store
    std::string portal_url;         // mirvo.portal_url, else the build's portal endpoint
    std::string spool_dir;          // mirvo.spool_dir: write-ahead spool of sendAsync; empty = none
    long spool_sync_ms = 1000;      // mirvo.spool_sync: fdatasync period in ms, 0 ("off") = never
};

// Filled by mirvo_settings_startup; read-only afterwards.
extern mirvo_settings mirvo_config;

// Registers the entries and reads them (module start-up); unregisters them (shut-down).
void mirvo_settings_startup(int type, int module_number);
void mirvo_settings_shutdown(int type, int module_number);

// The CA bundle every transfer trusts: mirvo.cafile, else the build's, else nullptr
// (libcurl's default store).
const char *mirvo_trusted_cafile();
