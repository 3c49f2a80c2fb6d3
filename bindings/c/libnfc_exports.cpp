// The C exports of the libnfc reader. They live outside the kit's binding, which never includes
// a reader platform, and are bundled into libtavrix.so.
#include <string>

#include "bindings/c/binding_internal.h"
#include "tavrix/readers/libnfc/libnfc_reader.h"

using namespace tavrix;
using namespace tavrix::binding;

extern "C" {

int TAVRIXLibnfcReader_new(const char* connstring, TAVRIXReaderPlatform** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    nfc::LibnfcOptions options;
    // The connection string goes through textArg; only a null `out` is rejected.
    options.connstring = textArg(connstring);
    *out = new TAVRIXReaderPlatform{std::make_shared<nfc::LibnfcReader>(std::move(options))};
    return TAVRIX_OK;
  });
}

int TAVRIXLibnfcReader_open(TAVRIXReaderPlatform* reader) {
  return guarded([&] {
    if (reader == nullptr) {
      return nullArgument("reader");
    }
    // The platform handle may hold any reader, so only a libnfc reader can be opened here.
    auto* libnfc = dynamic_cast<nfc::LibnfcReader*>(reader->platform.get());
    if (libnfc == nullptr) {
      return fail(TAVRIX_ERROR_WRONG_KIND, "The platform is not a libnfc reader");
    }
    const std::string error = libnfc->open();
    // An empty error text means the reader opened. Any other text becomes TAVRIX_ERROR_IO with
    // that text as the message.
    return error.empty() ? TAVRIX_OK : fail(TAVRIX_ERROR_IO, error);
  });
}

int TAVRIXLibnfcReader_listDevices(char* buf, size_t size, size_t* length) {
  return guarded([&] {
    if (length == nullptr) {
      return nullArgument("length");
    }
    std::string lines;
    // Each device name is followed by a newline, including the last one.
    for (const std::string& d : nfc::LibnfcReader::listDevices()) {
      lines += d;
      lines += '\n';
    }
    *length = writeText(lines, buf, size);
    return TAVRIX_OK;
  });
}

const char* TAVRIXLibnfcReader_libnfcVersion(void) {
  // libnfc's version never changes within a process.
  static const std::string* const version = [] {
    try {
      return new std::string(nfc::LibnfcReader::libnfcVersion());
    } catch (...) {
      return new std::string();
    }
  }();
  return version->c_str();
}

}  // extern "C"
