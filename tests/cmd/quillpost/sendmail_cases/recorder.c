/* A stand-in for /usr/sbin/sendmail that records how it was called: for each
 * call, a new directory under $SENDMAIL_RECORD_DIR (default
 * /var/log/sendmail-record) holding
 *   argv     every argument, argv[0] included, each followed by a NUL byte;
 *   execfn   the path the caller passed to execve (argv[0] may differ);
 *   uid      the real user id;
 *   stdin    the bytes read from standard input, to its end.
 * It then exits 0, as a sendmail that accepted the mail does.
 * Built statically so that it runs in any chroot. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exit(75);
    data += n;
    size -= (size_t)n;
  }
}

static int create(const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) exit(75);
  return fd;
}

int main(int argc, char **argv) {
  const char *base = getenv("SENDMAIL_RECORD_DIR");
  if (base == NULL || *base == '\0') base = "/var/log/sendmail-record";
  mkdir(base, 0777);
  chmod(base, 01777);

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/%lld.%09ld-%d", base, (long long)now.tv_sec, now.tv_nsec,
           (int)getpid());
  if (mkdir(dir, 0755) != 0) return 75;

  int fd = create(dir, "argv");
  for (int i = 0; i < argc; i++) writeAll(fd, argv[i], strlen(argv[i]) + 1);
  close(fd);

  const char *execfn = (const char *)getauxval(AT_EXECFN);
  fd = create(dir, "execfn");
  if (execfn != NULL) writeAll(fd, execfn, strlen(execfn));
  close(fd);

  char text[32];
  fd = create(dir, "uid");
  writeAll(fd, text, (size_t)snprintf(text, sizeof text, "%d", (int)getuid()));
  close(fd);

  fd = create(dir, "stdin");
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writeAll(fd, buffer, (size_t)n);
  }
  close(fd);
  return 0;
}
