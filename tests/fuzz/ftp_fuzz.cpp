// libFuzzer target for what FTP servers send us: listing lines (MLSD, Unix
// and DOS LIST), control replies, FEAT lists, PWD paths and passive ports.
// The first byte chooses the reader; the rest is the server's text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ftp/ftp_list.hpp"
#include "ftp/ftp_reply.hpp"
#include "memory_stream.hpp"

namespace {

using namespace corvidel;


void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::int64_t now = 1718452800;
  switch (data[0] % 6) {
    case 0:
      // Whatever a listing gives must stay one element inside its folder.
      if (auto e = parseMLSD(text, "/fuzz"))
        check(!e->name.empty() && e->name.find_first_of("/\r\n") == std::string::npos && e->path == "/fuzz/" + e->name);
      (void)mlsdNavigation(text);
      break;
    case 1: {
      auto [e, status] = parseLIST(text, "/fuzz", now);
      if (status == listStatus::entry)
        check(!e.name.empty() && e.name.find_first_of("/\r\n") == std::string::npos && e.path == "/fuzz/" + e.name);
      break;
    }
    case 2: {
      testing::memoryStream s(std::string(text), 13);
      bufReader r(s, ftpControlBuffer);
      for (int i = 0; i < 4; ++i) {
        ftpReply reply = ftpReadReply(r);
        if (reply.err) break;
        check(reply.code >= 100 && reply.code <= 599 && !reply.lines.empty() &&
              reply.lines.size() <= static_cast<std::size_t>(ftpReplyMoreLines) + 1);
        (void)parseFEAT(reply.lines);
      }
      break;
    }
    case 3:
      if (auto p = epsvPort(text)) check(*p >= 1);
      break;
    case 4:
      if (auto p = pasvPort(text)) check(*p >= 1);
      break;
    case 5:
      if (auto p = ftpPath(text)) check(!p->empty() && (*p)[0] == '/');
      break;
  }
  return 0;
}
