#pragma once
// A buffered line reader over a file descriptor. The secret lines and the input
// commands come through one reader, so bytes read ahead are never lost between them.
#include <string>

namespace vrdp {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Result { line, end, error };
  // Reads bytes up to and including the next line feed, or up to the end of input.
  // `end` means nothing was left to read; a last line without a line feed is a `line`.
  Result read_line(std::string& out);

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// The password and the relay token: the first two lines of standard input.
struct Secrets {
  std::string password;
  std::string token;
};

// Reads both lines; the error text is the closed-message text.
bool read_secret_lines(LineReader& reader, Secrets& out, std::string& error);

}  // namespace vrdp
