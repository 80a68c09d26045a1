// Mirvo::getOnboardingURL: one form POST to the developer portal, whose redirect target
// is the answer. Of the client it reads only __timeout, and it leaves the transfer's
// response information there (why it failed, in particular).
#include "module/php_mirvo.h"
#include "transport/connections.h"
#include "transport/transfer.h"

extern "C" {
#include "ext/json/php_json.h"
#include "ext/standard/url.h"
}

#include <string>

namespace {

// "onboarding_info=" and the form-encoded JSON object {"target_capability_name":<name>,
// "is_registered":false}, written as json_encode() with no options writes it. Only the
// string is run through the JSON encoder, which leaves json_last_error() alone. Null when
// the name is not valid UTF-8 (JSON cannot carry it).
zend_string *onboarding_body(zend_string *capability_name)
{
    zend_string *name = php_json_encode_string(ZSTR_VAL(capability_name), ZSTR_LEN(capability_name), 0);
    if (!name) {
        return nullptr;
    }
    zend_string *json = zend_strpprintf(0, "{\"target_capability_name\":%s,\"is_registered\":false}", ZSTR_VAL(name));
    zend_string_release(name);
    zend_string *form = php_url_encode(ZSTR_VAL(json), ZSTR_LEN(json));
    zend_string_release(json);
    zend_string *body = zend_strpprintf(0, "onboarding_info=%s", ZSTR_VAL(form));
    zend_string_release(form);
    return body;
}

struct portal_answer {
    bool transferred = false;
    bool has_target = false;
    std::string target;
    transfer_info info;
};

portal_answer ask_portal(const char *body, double timeout_seconds) noexcept
{
    portal_answer answer;
    try {
        connection_lease handle = connection_lease::kept(tls_profile::portal);
        if (!handle) {
            answer.info.curl_errno = CURLE_FAILED_INIT;
            answer.info.curl_error = curl_easy_strerror(CURLE_FAILED_INIT);
            return answer;
        }
        CURL *h = handle.get();
        apply_time_limits(h, timeout_seconds);
        char error_buffer[CURL_ERROR_SIZE] = "";
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_URL, mirvo_portal_url());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_write);
        apply_trust(h, mirvo_trusted_cafile());
        // Without it libcurl sets SIGPIPE to "ignore" for the whole process during the
        // transfer: a signal meant for the script is lost, and the worker threads' view of
        // the disposition changes under them.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        const CURLcode code = curl_easy_perform(h);
        read_transfer_info(h, code, error_buffer, answer.info);
        // The buffer lives in this frame; the kept handle must not point at it afterwards.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        if (code != CURLE_OK) {
            return answer;
        }
        answer.transferred = true;
        // Only a 3xx answer with a non-empty Location gives a target, made absolute by
        // libcurl against the endpoint when the header held a relative one.
        char *target = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
        if (target) {
            answer.has_target = true;
            answer.target = target;
        }
    } catch (...) {
        answer.transferred = answer.has_target = false;
    }
    return answer;
}

} // namespace

PHP_METHOD(Mirvo, getOnboardingURL)
{
    zend_string *capability_name;
    zend_string *agreement_url;

    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(capability_name)
        Z_PARAM_STR(agreement_url) // required by the interface, carried by no request
    ZEND_PARSE_PARAMETERS_END();
    (void) agreement_url;

    zend_string *body = onboarding_body(capability_name);
    if (!body) {
        php_error_docref(nullptr, E_WARNING, "the capability name is not valid UTF-8; nothing was sent");
        RETURN_FALSE;
    }
    double timeout_seconds;
    if (!client_time_limit(Z_OBJ_P(ZEND_THIS), false, timeout_seconds)) {
        zend_string_release(body);
        RETURN_THROWS();
    }
    zend_string *target = nullptr;
    bool transferred;
    {
        portal_answer answer = ask_portal(ZSTR_VAL(body), timeout_seconds);
        transferred = answer.transferred;
        if (answer.has_target) {
            target = zend_string_init(answer.target.data(), answer.target.size(), 0);
        }
        store_response_info(Z_MIRVO_P(ZEND_THIS), answer.info);
    }
    zend_string_release(body);
    if (!transferred) {
        RETURN_FALSE;
    }
    if (target) {
        RETURN_STR(target);
    }
    RETURN_NULL();
}
