// Module entry, start-up and shut-down, the information table, class registration and the
// object handlers that give every Mirvo object its record.
#include "module/php_mirvo.h"

extern "C" {
#include "ext/standard/info.h"
}

#include <curl/curl.h>
#include <simdjson.h>

#include <unistd.h>

#include <string>

#include "mirvo_arginfo.h"
#include "codec/schema_cache.h"
#include "module/settings.h"
#include "transport/async/record.h"
#include "transport/async/reports.h"
#include "transport/connections.h"

typedef mirvo_settings zend_mirvo_globals;
ZEND_EXTERN_MODULE_GLOBALS(mirvo)

zend_class_entry *mirvo_ce = nullptr;
zend_class_entry *mirvo_exception_ce = nullptr;
static zend_object_handlers mirvo_handlers;

static mirvo_object *mirvo_allocate(zend_class_entry *ce)
{
    // zend_object_alloc zero-fills the record up to std, so texts, buffers and
    // response_info (IS_UNDEF is 0) start empty.
    auto *record = static_cast<mirvo_object *>(zend_object_alloc(sizeof(mirvo_object), ce));
    zend_object_std_init(&record->std, ce);
    object_properties_init(&record->std, ce);
    record->std.handlers = &mirvo_handlers;
    return record;
}

static zend_object *mirvo_create_object(zend_class_entry *ce)
{
    return &mirvo_allocate(ce)->std;
}

// A clone keeps the configuration (URL and tokens) so it can send; what the source has
// captured stays with the source.
static zend_object *mirvo_clone_object(zend_object *source_obj)
{
    mirvo_object *source = mirvo_fetch(source_obj);
    mirvo_object *clone = mirvo_allocate(source_obj->ce);
    zend_objects_clone_members(&clone->std, source_obj);
    if (source->fabric_url) {
        clone->fabric_url = zend_string_copy(source->fabric_url);
    }
    if (source->fabric_token) {
        clone->fabric_token = zend_string_copy(source->fabric_token);
    }
    if (source->capability_token) {
        clone->capability_token = zend_string_copy(source->capability_token);
    }
    return &clone->std;
}

static void mirvo_free_storage(zend_object *obj)
{
    mirvo_object *record = mirvo_fetch(obj);
    zend_object_std_dtor(obj);
    capture_release(&record->response_body);
    capture_release(&record->received_headers);
    capture_release(&record->sent_headers);
    capture_release(&record->debug_output);
    zval_ptr_dtor(&record->response_info);
    ZVAL_UNDEF(&record->response_info);
    // Texts are normally released by __destruct, which the engine skips in some
    // shutdown paths; releasing leftovers here keeps the request free of leaks.
    mirvo_release_text(record->fabric_url);
    mirvo_release_text(record->fabric_token);
    mirvo_release_text(record->capability_token);
    release_shared_lines(record->async_lines); // queued messages may still hold it
    record->async_lines = nullptr;
    mirvo_release_text(record->async_lines_token);
    mirvo_release_text(record->async_gate_url);
}

static PHP_MINIT_FUNCTION(mirvo)
{
#if defined(ZTS) && defined(COMPILE_DL_MIRVO)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    mirvo_settings_startup(type, module_number);
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        return FAILURE;
    }

    mirvo_ce = register_class_Mirvo();
    mirvo_ce->create_object = mirvo_create_object;

    memcpy(&mirvo_handlers, zend_get_std_object_handlers(), sizeof(zend_object_handlers));
    mirvo_handlers.offset = XtOffsetOf(mirvo_object, std);
    mirvo_handlers.clone_obj = mirvo_clone_object;
    mirvo_handlers.free_obj = mirvo_free_storage;

    mirvo_exception_ce = register_class_MirvoException(zend_ce_exception);
    register_mirvo_symbols(module_number);

    reports_startup();
    mirvo_transport_startup();
    return SUCCESS;
}

static PHP_MSHUTDOWN_FUNCTION(mirvo)
{
    mirvo_ce = nullptr;
    mirvo_exception_ce = nullptr;
    // Kept connections of synchronous sends go first: they need libcurl's global state.
    mirvo_connections_shutdown();
    // Waits (bounded) for asynchronous transfers still in flight; returns once no thread of
    // the module uses libcurl any more, then cleans up libcurl.
    mirvo_transport_shutdown();
    // What the last deliveries came to, and the count of lines left out.
    reports_write_log(true);
    mirvo_settings_shutdown(type, module_number);
    return SUCCESS;
}

// Refreshes this thread's engine-context cache, and has its thread-local variables made.
static PHP_RINIT_FUNCTION(mirvo)
{
#if defined(ZTS) && defined(COMPILE_DL_MIRVO)
    ZEND_TSRMLS_CACHE_UPDATE();
#endif
    reports_request_startup();
    return SUCCESS;
}

// Cached schemas outlive the request: the decoder's property keys, in its memory, do not.
static PHP_RSHUTDOWN_FUNCTION(mirvo)
{
    mirvo_codec::release_request_keys();
    reports_request_shutdown();
    return SUCCESS;
}

static PHP_MINFO_FUNCTION(mirvo)
{
    php_info_print_table_start();
    php_info_print_table_header(2, "Mirvo", "enabled");
    php_info_print_table_row(2, "HTTP Engine", "curl");
    php_info_print_table_row(2, "version", PHP_MIRVO_VERSION);
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    php_info_print_table_row(2, "libcurl", curl->version);
    php_info_print_table_row(2, "TLS library", curl->ssl_version ? curl->ssl_version : "none");
    php_info_print_table_row(2, "JSON parser", "simdjson " SIMDJSON_STRINGIFY(SIMDJSON_VERSION));
    php_info_print_table_row(2, "MIRVO_FABRIC_PRODUCTION", MIRVO_FABRIC_PRODUCTION_URL);
    php_info_print_table_row(2, "MIRVO_FABRIC_SANDBOX", MIRVO_FABRIC_SANDBOX_URL);
    php_info_print_table_row(2, "portal endpoint", mirvo_portal_url());
    const char *cafile = mirvo_trusted_cafile();
    if (!cafile) {
        const char *store = curl->cainfo ? curl->cainfo : curl->capath;
        std::string shown = std::string("libcurl's default") + (store ? std::string(" (") + store + ")" : std::string());
        php_info_print_table_row(2, "CA bundle", shown.c_str());
    } else {
        std::string shown = std::string(cafile) + (*mirvo_request_settings().cafile ? " (mirvo.cafile)" : " (build)");
        if (access(cafile, R_OK) != 0) {
            shown += ", cannot be read: TLS checks fail";
        }
        php_info_print_table_row(2, "CA bundle", shown.c_str());
    }
    mirvo_transport_info();
    php_info_print_table_end();
    DISPLAY_INI_ENTRIES();
}

extern "C" {

zend_module_entry mirvo_module_entry = {
    STANDARD_MODULE_HEADER,
    "mirvo",
    nullptr,
    PHP_MINIT(mirvo),
    PHP_MSHUTDOWN(mirvo),
    PHP_RINIT(mirvo),
    PHP_RSHUTDOWN(mirvo),
    PHP_MINFO(mirvo),
    PHP_MIRVO_VERSION,
    PHP_MODULE_GLOBALS(mirvo),
    mirvo_settings_globals_init,
    nullptr,
    nullptr,
    STANDARD_MODULE_PROPERTIES_EX,
};

#ifdef COMPILE_DL_MIRVO
#ifdef ZTS
ZEND_TSRMLS_CACHE_DEFINE()
#endif
ZEND_GET_MODULE(mirvo)
#endif
}
