// The functions the update uses from libcurl, libsodium, libzip and libarchive,
// defined here under their own names so that the callers stay as they are.
// Each looks its real function up once, in the library opened on first use.
// The headers declare every one of them, so a signature that does not match
// the library's is a compile error here.

// Plain declarations: libcurl's checking macros would stand in for the
// functions defined here.
#define CURL_DISABLE_TYPECHECK
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sodium.h>
#include <zip.h>

#include <cstdarg>

#include "platform/posix/library.hpp"

// Defines one forwarder. #name turns the function's name into the string to look up, and decltype
// takes the pointer type from the header's declaration. `real` is a static local, so the lookup
// runs on the first call, other threads arriving then wait for it, and later calls go straight
// through the pointer. `params` and `args` bring their own parentheses, which keep their commas
// from splitting the macro's arguments: (m, e) becomes real(m, e), and () becomes real().
#define DH_FORWARD(lib, ret, name, params, args)                              \
    extern "C" ret name params {                                              \
        static const auto real = reinterpret_cast<decltype(&::name)>(         \
            dh::platform::library_symbol(dh::platform::Library::lib, #name)); \
        return real args;                                                     \
    }

// The program is not linked against these libraries, so a function that callers start to use needs
// a line here as well, under the library that holds it.
DH_FORWARD(Curl, CURLcode, curl_global_init, (long flags), (flags))
DH_FORWARD(Curl, curl_version_info_data*, curl_version_info, (CURLversion v), (v))
DH_FORWARD(Curl, CURL*, curl_easy_init, (void), ())
DH_FORWARD(Curl, void, curl_easy_cleanup, (CURL * e), (e))
DH_FORWARD(Curl, CURLcode, curl_easy_pause, (CURL * e, int mask), (e, mask))
DH_FORWARD(Curl, const char*, curl_easy_strerror, (CURLcode c), (c))
DH_FORWARD(Curl, CURLM*, curl_multi_init, (void), ())
DH_FORWARD(Curl, CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* e), (m, e))
DH_FORWARD(Curl, CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* e), (m, e))
DH_FORWARD(Curl, CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
DH_FORWARD(Curl, CURLMcode, curl_multi_poll,
           (CURLM * m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
           (m, extra, n, timeout_ms, ret))
DH_FORWARD(Curl, CURLMcode, curl_multi_wakeup, (CURLM * m), (m))
DH_FORWARD(Curl, CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
DH_FORWARD(Curl, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* s),
           (list, s))
DH_FORWARD(Curl, void, curl_slist_free_all, (struct curl_slist * list), (list))

// The two variadic ones take one argument more, whose type the option's
// number gives (libcurl reads it the same way). Their last named parameter
// is an enum, as libcurl's own definitions have it; clang warns about
// va_start after one.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" CURLcode curl_easy_setopt(CURL* e, CURLoption option, ...) {
    // Written out because C++ has no way to hand a "..." on to another variadic function: the
    // argument has to be read with its type and passed again. The lookup is the macro's.
    static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt)>(
        dh::platform::library_symbol(dh::platform::Library::Curl, "curl_easy_setopt"));
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // libcurl numbers its options in blocks of 10000 by argument type, and each test gives only
    // the upper end of a block, so the order of the tests matters. CURLOPT_URL, 10002, fails the
    // first test and passes the second, so a pointer is read; CURLOPT_WRITEFUNCTION, 20011, goes
    // on to the function pointer. Just one branch runs, so the argument is taken once. Callers
    // must pass the exact type: a plain int where a long is read is undefined behaviour, hence 1L
    // and not 1.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = real(e, option, va_arg(args, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = real(e, option, va_arg(args, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = real(e, option, va_arg(args, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = real(e, option, va_arg(args, curl_off_t));
    else
        rc = real(e, option, va_arg(args, struct curl_blob*));
    // Every branch comes through here; va_start must be matched by va_end before the function
    // returns.
    va_end(args);
    return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* e, CURLINFO info, ...) {
    // Unlike curl_easy_setopt this needs no choice by type: the real function works out from
    // `info` what the pointer leads to, a long or a char* for instance, and the address is passed
    // on untouched. The caller's variable must therefore have the type that `info` calls for.
    static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo)>(
        dh::platform::library_symbol(dh::platform::Library::Curl, "curl_easy_getinfo"));
    va_list args;
    va_start(args, info);
    // Every answer is written through a pointer.
    CURLcode rc = real(e, info, va_arg(args, void*));
    // `rc` is held in a variable so that the list can be ended between the call and the return.
    va_end(args);
    return rc;
}

// sodium_init is the one entry the callers check: a library that cannot be
// opened fails it, as libsodium's own failure does.
extern "C" int sodium_init(void) {
    // Asked on every call, but the library is opened once, so after a failure each later call
    // gives -1 again. The test has to come before the static below: otherwise the lookup would
    // run, and its result be kept, for a library that did not open.
    if (!dh::platform::open_library(dh::platform::Library::Sodium)) return -1;
    static const auto real = reinterpret_cast<decltype(&::sodium_init)>(
        dh::platform::library_symbol(dh::platform::Library::Sodium, "sodium_init"));
    // Passed on unchanged: libsodium gives 0 the first time, 1 when it is already set up and -1 on
    // failure. Callers should test for a negative value, not for anything other than 0.
    return real();
}
// The forwarders from here on have no check of their own, so sodium_init must have succeeded
// before the Sodium ones are used. Their results are the library's own: sodium_memcmp gives 0 for
// equal and -1 otherwise, with no ordering, and crypto_sign_verify_detached gives 0 only for a
// valid signature. A hash made in pieces goes through init, update and final on one state, with
// the same outlen at both ends.
DH_FORWARD(Sodium, int, sodium_memcmp, (const void* const a, const void* const b, size_t len),
           (a, b, len))
DH_FORWARD(Sodium, int, crypto_generichash,
           (unsigned char* out, size_t outlen, const unsigned char* in, unsigned long long inlen,
            const unsigned char* key, size_t keylen),
           (out, outlen, in, inlen, key, keylen))
DH_FORWARD(Sodium, int, crypto_generichash_init,
           (crypto_generichash_state * state, const unsigned char* key, const size_t keylen,
            const size_t outlen),
           (state, key, keylen, outlen))
DH_FORWARD(Sodium, int, crypto_generichash_update,
           (crypto_generichash_state * state, const unsigned char* in, unsigned long long inlen),
           (state, in, inlen))
DH_FORWARD(Sodium, int, crypto_generichash_final,
           (crypto_generichash_state * state, unsigned char* out, const size_t outlen),
           (state, out, outlen))
DH_FORWARD(Sodium, int, crypto_sign_verify_detached,
           (const unsigned char* sig, const unsigned char* m, unsigned long long mlen,
            const unsigned char* pk),
           (sig, m, mlen, pk))

DH_FORWARD(Zip, void, zip_error_init, (zip_error_t * e), (e))
DH_FORWARD(Zip, void, zip_error_fini, (zip_error_t * e), (e))
DH_FORWARD(Zip, int, zip_error_code_zip, (const zip_error_t* e), (e))
DH_FORWARD(Zip, const char*, zip_error_strerror, (zip_error_t * e), (e))
DH_FORWARD(Zip, zip_source_t*, zip_source_buffer_create,
           (const void* data, zip_uint64_t len, int freep, zip_error_t* e), (data, len, freep, e))
DH_FORWARD(Zip, void, zip_source_free, (zip_source_t * s), (s))
DH_FORWARD(Zip, zip_t*, zip_open_from_source, (zip_source_t * s, int flags, zip_error_t* e),
           (s, flags, e))
DH_FORWARD(Zip, void, zip_discard, (zip_t * z), (z))
DH_FORWARD(Zip, const char*, zip_strerror, (zip_t * z), (z))
DH_FORWARD(Zip, zip_error_t*, zip_get_error, (zip_t * z), (z))
DH_FORWARD(Zip, zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t flags), (z, flags))
DH_FORWARD(Zip, const char*, zip_get_name, (zip_t * z, zip_uint64_t i, zip_flags_t flags),
           (z, i, flags))
DH_FORWARD(Zip, int, zip_stat_index, (zip_t * z, zip_uint64_t i, zip_flags_t flags, zip_stat_t* st),
           (z, i, flags, st))
DH_FORWARD(Zip, int, zip_file_get_external_attributes,
           (zip_t * z, zip_uint64_t i, zip_flags_t flags, zip_uint8_t* os, zip_uint32_t* attr),
           (z, i, flags, os, attr))
DH_FORWARD(Zip, zip_file_t*, zip_fopen_index, (zip_t * z, zip_uint64_t i, zip_flags_t flags),
           (z, i, flags))
DH_FORWARD(Zip, zip_int64_t, zip_fread, (zip_file_t * f, void* buf, zip_uint64_t n), (f, buf, n))
DH_FORWARD(Zip, int, zip_fclose, (zip_file_t * f), (f))
DH_FORWARD(Zip, const char*, zip_file_strerror, (zip_file_t * f), (f))

DH_FORWARD(Archive, struct archive*, archive_read_new, (void), ())
DH_FORWARD(Archive, int, archive_read_free, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_support_filter_gzip, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_support_filter_xz, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_support_filter_zstd, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_support_format_tar, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_support_format_raw, (struct archive * a), (a))
DH_FORWARD(Archive, int, archive_read_open_memory, (struct archive * a, const void* buf, size_t n),
           (a, buf, n))
DH_FORWARD(Archive, int, archive_read_next_header, (struct archive * a, struct archive_entry** e),
           (a, e))
DH_FORWARD(Archive, la_ssize_t, archive_read_data, (struct archive * a, void* buf, size_t n),
           (a, buf, n))
DH_FORWARD(Archive, int, archive_read_data_skip, (struct archive * a), (a))
DH_FORWARD(Archive, const char*, archive_error_string, (struct archive * a), (a))
DH_FORWARD(Archive, const char*, archive_entry_pathname, (struct archive_entry * e), (e))
DH_FORWARD(Archive, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
