// Reads one mail from standard input the way the command does (header block,
// entry fields, breadcrumb data, message text) and delivers it nowhere. With
// -v it says on standard error how many bytes the message text has.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/host.hpp"
#include "mail/fields.hpp"
#include "mail/reader.hpp"

int main(int argc, char** argv) {
  const base::Host host = base::processHost();
  mail::MailReader reader(std::make_unique<mail::FdSource>(STDIN_FILENO, "/dev/stdin"), UINT64_MAX);
  base::Result<mail::HeaderBlock> header = reader.readHeader();
  if (!header) {
    std::fprintf(stderr, "readMessage: %s\n", header.error().message().c_str());
    return 1;
  }
  mail::EntryFields fields = mail::buildEntryFields("v0", *header, "root", host);
  mail::EntryFields breadcrumb = mail::lowerCasedCopy(fields);
  base::Result<std::string> text = reader.readBody();
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    std::fprintf(stderr, "message text: %zu bytes, DATE %s\n", text->size(),
                 breadcrumb["date"].c_str());
  }
  return 0;
}
