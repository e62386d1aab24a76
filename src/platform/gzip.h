// Reading a gzip file as the text it holds, through zlib's streaming
// inflater: memory stays at the inflater's window and one input block,
// whatever the size of the file.
#pragma once

#include <memory>
#include <string>

#include "platform/fs.h"

namespace platform {

// A read-only File that gives the decompressed content of `compressed`, a
// gzip file read from where it stands (members one after another are read as
// one text). Damaged or truncated data ends the text with the read error
// "read <path>: <zlib's reason>" after the bytes that came before it; a read
// error of `compressed` comes back as it is. Stat gives the compressed
// file's status; writing, truncating and locking fail with EBADF.
std::unique_ptr<File> NewGzipReader(std::unique_ptr<File> compressed, std::string path);

}  // namespace platform
