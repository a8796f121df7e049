#include "line_reader.hpp"

#include <cerrno>
#include <unistd.h>

#include "options.hpp"

namespace vrdp {

LineReader::Result LineReader::read_line(std::string& out) {
  out.clear();
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      out.assign(buffer_, 0, nl + 1);
      buffer_.erase(0, nl + 1);
      return Result::line;
    }
    if (eof_) {
      if (buffer_.empty()) return Result::end;
      out.swap(buffer_);
      buffer_.clear();
      return Result::line;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result::error;
    }
    if (n == 0) eof_ = true;
    else buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool read_secret_lines(LineReader& reader, Secrets& out, std::string& error) {
  std::string* fields[] = {&out.password, &out.token};
  for (std::string* field : fields) {
    std::string line;
    auto r = reader.read_line(line);
    if (r == LineReader::Result::error || !is_valid_utf8(line)) {
      // The text names the password for both lines; the line itself never reaches it.
      error = "не удалось прочитать пароль со входа";
      return false;
    }
    *field = strip_line_end(std::move(line));
  }
  return true;
}

}  // namespace vrdp
