// Reads one mail from standard input the way the command does (header block,
// entry fields, breadcrumb data, message text) and delivers it nowhere. With
// -v it says on standard error how many bytes the message text has.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mail/message.hpp"

int main(int argc, char** argv) {
  mail::FdSource in(STDIN_FILENO, "/dev/stdin");
  diag::Result<mail::Message> message = mail::readMessage(in);
  if (!message) {
    std::fprintf(stderr, "readMessage: %s\n", message.error().message().c_str());
    return 1;
  }
  mail::EntryFields fields = mail::buildEntryFields("v0", message->header, "root");
  mail::EntryFields breadcrumb = mail::lowerCasedCopy(fields);
  diag::Result<std::string> text = mail::readMessageText(*message, in);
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
