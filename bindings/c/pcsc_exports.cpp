// The C exports of the PC/SC reader. They live outside the kit's binding, which never includes
// a reader platform, and are bundled into libtavrix.so.
#include <string>

#include "bindings/c/binding_internal.h"
#include "tavrix/readers/pcsc/pcsc_reader.h"

using namespace tavrix;
using namespace tavrix::binding;

extern "C" {

// Builds PcscOptions whose reader field comes from name through textArg. The host gets a new
// platform handle that holds the reader by shared_ptr.
int TAVRIXPcscReader_new(const char* name, TAVRIXReaderPlatform** out) {
  return guarded([&] {
    if (out == nullptr) {
      return nullArgument("out");
    }
    pcsc::PcscOptions options;
    options.reader = textArg(name);
    *out = new TAVRIXReaderPlatform{std::make_shared<pcsc::PcscReader>(std::move(options))};
    return TAVRIX_OK;
  });
}

int TAVRIXPcscReader_open(TAVRIXReaderPlatform* reader) {
  return guarded([&] {
    if (reader == nullptr) {
      return nullArgument("reader");
    }
    // The handle may wrap any kind of platform, and only a PcscReader can be opened here. Any
    // other kind gives TAVRIX_ERROR_WRONG_KIND instead of a null dereference.
    auto* pcscReader = dynamic_cast<pcsc::PcscReader*>(reader->platform.get());
    if (pcscReader == nullptr) {
      return fail(TAVRIX_ERROR_WRONG_KIND, "The platform is not a PC/SC reader");
    }
    const std::string error = pcscReader->open();
    // PcscReader::open reports failure as a non-empty message, which is returned to the host as
    // TAVRIX_ERROR_IO.
    return error.empty() ? TAVRIX_OK : fail(TAVRIX_ERROR_IO, error);
  });
}

int TAVRIXPcscReader_listReaders(char* buf, size_t size, size_t* length) {
  return guarded([&] {
    if (length == nullptr) {
      return nullArgument("length");
    }
    std::string lines;
    // Each reader name is followed by a newline. Readers "A" and "B" give "A\nB\n", and no readers
    // give an empty text.
    for (const std::string& r : pcsc::PcscReader::listReaders()) {
      lines += r;
      lines += '\n';
    }
    *length = writeText(lines, buf, size);
    return TAVRIX_OK;
  });
}

}  // extern "C"
