// Shared declarations: the module entry, module-wide class entries and the record behind
// every Mirvo object. Every translation unit that touches the engine includes this first.
#pragma once

extern "C" {
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif
#include "php.h"
#include "zend_exceptions.h"
}

#include "client/capture_buffer.h"

#define PHP_MIRVO_VERSION "1.0.4"

extern "C" {
extern zend_module_entry mirvo_module_entry;
#if defined(ZTS) && defined(COMPILE_DL_MIRVO)
ZEND_TSRMLS_CACHE_EXTERN()
#endif
}
#define phpext_mirvo_ptr &mirvo_module_entry

extern zend_class_entry *mirvo_ce;
extern zend_class_entry *mirvo_exception_ce;

// Texts are zend_strings: binary-safe and never cut. response_info is IS_UNDEF until the
// first synchronous transfer stores an array there.
struct shared_lines;

struct mirvo_object {
    capture_buffer response_body;
    capture_buffer debug_output;
    capture_buffer received_headers;
    capture_buffer sent_headers;
    zval response_info;
    zend_string *fabric_url;
    zend_string *fabric_token;
    zend_string *capability_token;
    // The id of the last message sendAsync took (formatted when asked for), none before one
    // or after a refusal.
    unsigned char last_message_id[16];
    bool has_last_message_id;
    // What sendAsync keeps between calls (see send.cpp): the module's header lines for the
    // token in async_lines_token and a CA path, which queued messages share, and the reach
    // gate of the URL in async_gate_url. Each holds a reference to the text it was made for,
    // so no other text can take its address.
    shared_lines *async_lines;
    zend_string *async_lines_token;
    unsigned long async_lines_revision; // of the settings the CA path was last compared under
    zend_string *async_gate_url;
    unsigned async_gate_index;
    uint64_t async_gate_serial;
    int async_gate_origin; // what the URL's origin owes to it (send.cpp's base_origin)
    zend_object std;
};

static inline mirvo_object *mirvo_fetch(zend_object *obj)
{
    return reinterpret_cast<mirvo_object *>(reinterpret_cast<char *>(obj) - XtOffsetOf(mirvo_object, std));
}

#define Z_MIRVO_P(zv) mirvo_fetch(Z_OBJ_P(zv))

// Releases a text field and clears it, so a second release finds nothing.
static inline void mirvo_release_text(zend_string *&text)
{
    if (text) {
        zend_string_release(text);
        text = nullptr;
    }
}

// MirvoException codes, one per kind of misuse (the class constants of the same names).
enum mirvo_error_code : zend_long {
    MIRVO_URL_NOT_SET = 1,
    MIRVO_NOT_A_RECORD = 2,
    MIRVO_INVALID_SCHEMA = 3,
};

// Throws MirvoException. Only sets the engine's pending exception (no longjmp), so it may run
// with C++ objects alive; method functions still raise it last, after their own clean-up.
static inline void mirvo_throw(mirvo_error_code code, const char *message)
{
    zend_throw_exception(mirvo_exception_ce, message, code);
}

// Lifecycle hooks of the transport layer (async workers must be drained at shutdown).
void mirvo_transport_startup();
void mirvo_transport_shutdown();
// Rows of the information table about asynchronous delivery.
void mirvo_transport_info();
