// Not part of the client library's interface.
//
// A small C-ABI layer over the system's GSSAPI library through which the Kerberos SASL client makes
// every GSSAPI call. It keeps one conversation's state record, converts between C strings and
// GSSAPI buffers and names, maps major statuses to three return codes and hands out buffers the
// caller frees with free(). Each state belongs to one conversation on one thread; the function
// table is process-wide and is replaced only by tests, before any conversation starts.
//
// Ownership: the caller allocates and frees the C strings it passes. Every buffer or string this
// layer hands back (`output` of negotiate and wrap_msg, `username`, `desc`), also after a failure,
// is the caller's to free(). Every buffer and name the library gives is released before a function
// returns, except the state's spn, cred and ctx, which gssapi_client_destroy releases.

#pragma once

#include <gssapi/gssapi.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GSSAPI_OK 0
#define GSSAPI_CONTINUE 1
#define GSSAPI_ERROR 2

typedef struct {
  gss_name_t spn;      // the canonical service name
  gss_cred_id_t cred;  // the initiator credential, or none: the default credential cache
  gss_ctx_id_t ctx;    // the security context, none until the first negotiation step
  OM_uint32 maj_stat;  // major status of the last GSSAPI call
  OM_uint32 min_stat;  // its minor status
} gssapi_client_state;

int gssapi_error_desc(OM_uint32 maj_stat, OM_uint32 min_stat, char** desc);
OM_uint32 gssapi_canonicalize_name(OM_uint32* minor_status, char* input_name,
                                   gss_OID input_name_type, gss_name_t* output_name);
int gssapi_client_init(gssapi_client_state* client, char* spn, char* username, char* password);
int gssapi_client_username(gssapi_client_state* client, char** username);
int gssapi_client_negotiate(gssapi_client_state* client, void* input, size_t input_length,
                            void** output, size_t* output_length);
int gssapi_client_wrap_msg(gssapi_client_state* client, void* input, size_t input_length,
                           void** output, size_t* output_length);
int gssapi_client_destroy(gssapi_client_state* client);

// The GSSAPI functions the layer calls, replaceable by a fake library in tests.
typedef struct {
  OM_uint32 (*import_name)(OM_uint32*, gss_buffer_t, gss_OID, gss_name_t*);
  OM_uint32 (*canonicalize_name)(OM_uint32*, const gss_name_t, const gss_OID, gss_name_t*);
  OM_uint32 (*release_name)(OM_uint32*, gss_name_t*);
  OM_uint32 (*acquire_cred)(OM_uint32*, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                            gss_cred_id_t*, gss_OID_set*, OM_uint32*);
  OM_uint32 (*acquire_cred_with_password)(OM_uint32*, const gss_name_t, const gss_buffer_t,
                                          OM_uint32, const gss_OID_set, gss_cred_usage_t,
                                          gss_cred_id_t*, gss_OID_set*, OM_uint32*);
  OM_uint32 (*init_sec_context)(OM_uint32*, gss_cred_id_t, gss_ctx_id_t*, gss_name_t, gss_OID,
                                OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t,
                                gss_OID*, gss_buffer_t, OM_uint32*, OM_uint32*);
  OM_uint32 (*inquire_context)(OM_uint32*, gss_ctx_id_t, gss_name_t*, gss_name_t*, OM_uint32*,
                               gss_OID*, OM_uint32*, int*, int*);
  OM_uint32 (*display_name)(OM_uint32*, gss_name_t, gss_buffer_t, gss_OID*);
  OM_uint32 (*wrap)(OM_uint32*, gss_ctx_id_t, int, gss_qop_t, gss_buffer_t, int*, gss_buffer_t);
  OM_uint32 (*display_status)(OM_uint32*, OM_uint32, int, gss_OID, OM_uint32*, gss_buffer_t);
  OM_uint32 (*release_buffer)(OM_uint32*, gss_buffer_t);
  OM_uint32 (*delete_sec_context)(OM_uint32*, gss_ctx_id_t*, gss_buffer_t);
  OM_uint32 (*release_cred)(OM_uint32*, gss_cred_id_t*);
} gssapi_functions;

// The system library's functions.
const gssapi_functions* gssapi_library_functions(void);
// Replaces the table; null restores the library's. `fns` must outlive its use.
void gssapi_set_functions_for_test(const gssapi_functions* fns);

#ifdef __cplusplus
}  // extern "C"
#endif
