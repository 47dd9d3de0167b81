/* What loading the HTTP library costs, alone: libcurl (with the TLS and
 * compression libraries it pulls in) loaded and initialised the way the
 * send worker does before its first request, then the job started and
 * waited for. bench/runner.py times it beside quillpost-run with Sentry on,
 * as the floor of a runner that sends anything through libcurl. */
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  void *curl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (curl == NULL) return 126;
  int (*global_init)(long) = (int (*)(long))dlsym(curl, "curl_global_init");
  if (global_init == NULL || global_init(3 /* CURL_GLOBAL_DEFAULT */) != 0) return 126;
  pid_t pid;
  int status = 0;
  if (argc < 2 || posix_spawnp(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 127;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
