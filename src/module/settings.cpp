// php.ini entries of the module, read once at start-up (they cannot change later).
#include "module/settings.h"
#include "module/php_mirvo.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef MIRVO_PORTAL_URL
#define MIRVO_PORTAL_URL ""
#endif

mirvo_settings mirvo_config;

// clang-format off
PHP_INI_BEGIN()
    PHP_INI_ENTRY("mirvo.keepalive", "1", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.async_workers", "2", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.async_queue_size", "10000", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.shutdown_timeout", "30", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.async_timeout", "10", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.timeout", "0", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.schema_cache_size", "64", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.cafile", "", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.portal_url", MIRVO_PORTAL_URL, PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.spool_dir", "", PHP_INI_SYSTEM, nullptr)
    PHP_INI_ENTRY("mirvo.spool_sync", "1000", PHP_INI_SYSTEM, nullptr)
PHP_INI_END()
// clang-format on

namespace {

long non_negative(const char *name)
{
    const zend_long value = zend_ini_long(name, strlen(name), 0);
    return value < 0 ? 0 : static_cast<long>(value);
}

double seconds(const char *name)
{
    const double value = zend_ini_double(name, strlen(name), 0);
    return value > 0 ? value : 0;
}

std::string text(const char *name)
{
    const char *value = zend_ini_string(name, strlen(name), 0);
    return value ? value : "";
}

// "On", "yes", "true" and numbers, as the engine reads its own switches.
bool flag(const char *name)
{
    const std::string value = text(name);
    for (const char *word : {"on", "yes", "true"}) {
        if (strcasecmp(value.c_str(), word) == 0) {
            return true;
        }
    }
    return atoi(value.c_str()) != 0;
}

} // namespace

void mirvo_settings_startup(int type, int module_number)
{
    REGISTER_INI_ENTRIES();
    mirvo_config.keepalive = flag("mirvo.keepalive");
    mirvo_config.async_workers = non_negative("mirvo.async_workers");
    mirvo_config.async_queue_size = non_negative("mirvo.async_queue_size");
    mirvo_config.shutdown_timeout = seconds("mirvo.shutdown_timeout");
    mirvo_config.async_timeout = seconds("mirvo.async_timeout");
    mirvo_config.timeout = seconds("mirvo.timeout");
    mirvo_config.schema_cache_size = non_negative("mirvo.schema_cache_size");
    mirvo_config.cafile = text("mirvo.cafile");
    mirvo_config.portal_url = text("mirvo.portal_url");
    mirvo_config.spool_dir = text("mirvo.spool_dir");
    // "off" (or 0): the page cache only, which every death of the process leaves intact.
    mirvo_config.spool_sync_ms = strcasecmp(text("mirvo.spool_sync").c_str(), "off") == 0 ? 0 : non_negative("mirvo.spool_sync");
    if (mirvo_config.portal_url.empty()) {
        mirvo_config.portal_url = MIRVO_PORTAL_URL; // empty means the build's, as for the CA
    }
    // The transfers then fail their TLS checks: a CA that cannot be read never means "no checks".
    const char *cafile = mirvo_trusted_cafile();
    if (cafile && access(cafile, R_OK) != 0) {
        php_error_docref(nullptr, E_WARNING, "mirvo: the CA bundle \"%s\" cannot be read (%s); TLS checks will fail",
                         cafile, strerror(errno));
    }
}

const char *mirvo_trusted_cafile()
{
    if (!mirvo_config.cafile.empty()) {
        return mirvo_config.cafile.c_str();
    }
#ifdef MIRVO_CAFILE
    return MIRVO_CAFILE;
#else
    return nullptr;
#endif
}

void mirvo_settings_shutdown(int type, int module_number)
{
    UNREGISTER_INI_ENTRIES();
}
