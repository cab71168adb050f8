// The C-ABI layer over MIT's GSSAPI. Every library call goes through the function table so a fake
// library can drive the failure paths.

#include "quarro-driver/driver/auth/internal/gssapi/gss_wrapper.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The initializers are positional, so their order must match the field order of gssapi_functions
// in the header. A function added there needs its entry at the same place here.
const gssapi_functions kLibrary = {
    gss_import_name,
    gss_canonicalize_name,
    gss_release_name,
    gss_acquire_cred,
    gss_acquire_cred_with_password,
    gss_init_sec_context,
    gss_inquire_context,
    gss_display_name,
    gss_wrap,
    gss_display_status,
    gss_release_buffer,
    gss_delete_sec_context,
    gss_release_cred,
};

std::atomic<const gssapi_functions*> g_functions{&kLibrary};

// Loads the table on every call, so a replacement takes effect from the next library call. The
// acquire load pairs with the release store in gssapi_set_functions_for_test, which makes a fake
// table's contents visible along with its pointer.
const gssapi_functions& F() { return *g_functions.load(std::memory_order_acquire); }

// A non-empty library buffer as a new malloc block in *output; the library's buffer is released.
// An empty buffer leaves *output and *output_length untouched.
void TakeBuffer(gss_buffer_desc& buf, void** output, size_t* output_length) {
  if (buf.length == 0) return;
  void* copy = std::malloc(buf.length);
  if (copy != nullptr) {
    std::memcpy(copy, buf.value, buf.length);
    *output = copy;
    *output_length = buf.length;
  }
  // The release gets its own minor status, so the one stored by the call that filled the buffer
  // survives for error reporting.
  OM_uint32 minor = 0;
  F().release_buffer(&minor, &buf);
}

// A zero-terminated calloc copy of the buffer's text.
char* CopyText(const gss_buffer_desc& buf) {
  // The extra zeroed byte terminates the text, since GSSAPI buffers carry a length and need not
  // end in zero. An empty buffer gives "" rather than null.
  char* text = static_cast<char*>(std::calloc(buf.length + 1, 1));
  if (text != nullptr && buf.length > 0) std::memcpy(text, buf.value, buf.length);
  return text;
}

}  // namespace

extern "C" {

const gssapi_functions* gssapi_library_functions(void) { return &kLibrary; }

void gssapi_set_functions_for_test(const gssapi_functions* fns) {
  g_functions.store(fns != nullptr ? fns : &kLibrary, std::memory_order_release);
}

// Imports the text as a GSSAPI name, then reduces it to a Kerberos mechanism name in *output_name,
// which the caller must release. The intermediate import is released whether or not the second
// step succeeds.
OM_uint32 gssapi_canonicalize_name(OM_uint32* minor_status, char* input_name,
                                   gss_OID input_name_type, gss_name_t* output_name) {
  gss_buffer_desc buf{std::strlen(input_name), input_name};
  gss_name_t imported = GSS_C_NO_NAME;
  OM_uint32 major = F().import_name(minor_status, &buf, input_name_type, &imported);
  if (GSS_ERROR(major)) return major;
  major = F().canonicalize_name(minor_status, imported, gss_mech_krb5, output_name);
  // Passing minor_status here would overwrite the minor code that explains a canonicalization
  // failure.
  OM_uint32 release_minor = 0;
  F().release_name(&release_minor, &imported);
  return major;
}

// Turns a status pair into text. A nonzero minor status is looked up as a mechanism code and takes
// precedence, because it is more specific; otherwise the major status is looked up. *desc must be
// null or a malloc block on entry, since the loop frees it before storing.
int gssapi_error_desc(OM_uint32 maj_stat, OM_uint32 min_stat, char** desc) {
  OM_uint32 status = min_stat != 0 ? min_stat : maj_stat;
  int type = min_stat != 0 ? GSS_C_MECH_CODE : GSS_C_GSS_CODE;
  OM_uint32 message_context = 0;
  // The library advances message_context while a status has further messages and sets it to zero
  // after the last, so it must start at zero and be passed back unchanged.
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    OM_uint32 major =
        F().display_status(&minor, status, type, GSS_C_NO_OID, &message_context, &buf);
    if (GSS_ERROR(major)) return GSSAPI_ERROR;
    std::free(*desc);
    *desc = CopyText(buf);
    F().release_buffer(&minor, &buf);
  } while (message_context != 0);
  return GSSAPI_OK;
}

// Prepares the names and the credential without creating a context. client->spn is not reset here,
// so the caller must set it to GSS_C_NO_NAME first, or gssapi_client_destroy could release garbage
// after a failed import.
int gssapi_client_init(gssapi_client_state* client, char* spn, char* username, char* password) {
  client->cred = GSS_C_NO_CREDENTIAL;
  client->ctx = GSS_C_NO_CONTEXT;
  client->maj_stat =
      gssapi_canonicalize_name(&client->min_stat, spn, GSS_C_NT_HOSTBASED_SERVICE, &client->spn);
  if (GSS_ERROR(client->maj_stat)) return GSSAPI_ERROR;
  // With no username, cred stays GSS_C_NO_CREDENTIAL, which makes the library use the default
  // initiator credential.
  if (username == nullptr) return GSSAPI_OK;

  gss_name_t name = GSS_C_NO_NAME;
  client->maj_stat =
      gssapi_canonicalize_name(&client->min_stat, username, GSS_C_NT_USER_NAME, &name);
  if (GSS_ERROR(client->maj_stat)) return GSSAPI_ERROR;

  if (password != nullptr) {
    gss_buffer_desc pw{std::strlen(password), password};
    client->maj_stat = F().acquire_cred_with_password(
        &client->min_stat, name, &pw, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
        &client->cred, nullptr, nullptr);
  } else {
    client->maj_stat = F().acquire_cred(&client->min_stat, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                        GSS_C_INITIATE, &client->cred, nullptr, nullptr);
  }
  // The name was needed only to acquire the credential, so it goes on success and failure alike,
  // again without touching client->min_stat.
  OM_uint32 release_minor = 0;
  F().release_name(&release_minor, &name);
  return GSS_ERROR(client->maj_stat) ? GSSAPI_ERROR : GSSAPI_OK;
}

// Reads the initiator's name from the context, so it works only once negotiation has produced one.
// SaslClient::Next calls it after completion.
int gssapi_client_username(gssapi_client_state* client, char** username) {
  gss_name_t name = GSS_C_NO_NAME;
  client->maj_stat = F().inquire_context(&client->min_stat, client->ctx, &name, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
  if (GSS_ERROR(client->maj_stat)) return GSSAPI_ERROR;
  gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
  client->maj_stat = F().display_name(&client->min_stat, name, &buf, nullptr);
  OM_uint32 minor = 0;
  if (GSS_ERROR(client->maj_stat)) {
    F().release_name(&minor, &name);
    return GSSAPI_ERROR;
  }
  *username = CopyText(buf);
  F().release_buffer(&minor, &buf);
  F().release_name(&minor, &name);
  return GSSAPI_OK;
}

// Runs one handshake step. The library creates client->ctx on the first call and updates it on
// later ones, so the same state must be passed each time. GSSAPI_CONTINUE means a further server
// token is needed.
int gssapi_client_negotiate(gssapi_client_state* client, void* input, size_t input_length,
                            void** output, size_t* output_length) {
  gss_buffer_desc in = GSS_C_EMPTY_BUFFER;
  if (input != nullptr) {
    in.value = input;
    in.length = input_length;
  }
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  client->maj_stat =
      F().init_sec_context(&client->min_stat, client->cred, &client->ctx, client->spn, GSS_C_NO_OID,
                           GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                           &in, nullptr, &out, nullptr, nullptr);
  // Taken before the status check because a failing step may also produce a token; the caller
  // therefore frees *output on error too.
  TakeBuffer(out, output, output_length);
  if (GSS_ERROR(client->maj_stat)) return GSSAPI_ERROR;
  return client->maj_stat == GSS_S_CONTINUE_NEEDED ? GSSAPI_CONTINUE : GSSAPI_OK;
}

int gssapi_client_wrap_msg(gssapi_client_state* client, void* input, size_t input_length,
                           void** output, size_t* output_length) {
  gss_buffer_desc in{input_length, input};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  // The zero after the context asks for integrity protection without encryption.
  client->maj_stat =
      F().wrap(&client->min_stat, client->ctx, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
  TakeBuffer(out, output, output_length);
  return GSS_ERROR(client->maj_stat) ? GSSAPI_ERROR : GSSAPI_OK;
}

// The checks let this run on a state that was only partly set up, for example when
// gssapi_client_init failed before acquiring a credential.
int gssapi_client_destroy(gssapi_client_state* client) {
  OM_uint32 minor = 0;
  if (client->ctx != GSS_C_NO_CONTEXT) {
    F().delete_sec_context(&minor, &client->ctx, GSS_C_NO_BUFFER);
  }
  if (client->spn != GSS_C_NO_NAME) F().release_name(&minor, &client->spn);
  if (client->cred != GSS_C_NO_CREDENTIAL) F().release_cred(&minor, &client->cred);
  return GSSAPI_OK;
}

}  // extern "C"
