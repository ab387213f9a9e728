// libdbtrawl-keylog.so: preloaded (LD_PRELOAD) into a program linked with
// OpenSSL 3, it writes the TLS secrets of every connection the program
// makes or accepts to the file SSLKEYLOGFILE names, in the NSS key log
// format, so that dbtrawl can decrypt those connections. It does nothing
// else: a program's own key log callback still gets every line.
//
// The library links no OpenSSL of its own: it finds the program's through
// the dynamic linker, and stays idle in a program without it.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using KeylogFn = void (*)(const SSL*, const char*);
using CtxNewFn = SSL_CTX* (*)(const SSL_METHOD*);
using CtxNewExFn = SSL_CTX* (*)(OSSL_LIB_CTX*, const char*, const SSL_METHOD*);
using SslNewFn = SSL* (*)(SSL_CTX*);
using SetKeylogFn = void (*)(SSL_CTX*, KeylogFn);
using GetKeylogFn = KeylogFn (*)(const SSL_CTX*);
using GetCtxFn = SSL_CTX* (*)(const SSL*);
using NewIndexFn = int (*)(int, long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*);
using SetDataFn = int (*)(SSL_CTX*, int, void*);
using GetDataFn = void* (*)(const SSL_CTX*, int);

int log_fd = -1;

// Opens the key log without following a symbolic link anywhere in its
// path (the file's readers can read the connections: it must be the file
// meant), append only, readable by its owner alone when created.
int open_log(const char* path) {
    open_how how{};
    how.flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    how.mode = 0600;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// At load, before the program gives up any privileges: a server that
// starts as root and runs as another user keeps the descriptor.
__attribute__((constructor)) void open_at_load() {
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (path != nullptr && *path != '\0') log_fd = open_log(path);
}

// The program's libssl, whether it came with the program or was loaded
// later on its own (a PHP extension).
void* ssl_symbol(const char* name) {
    if (void* f = dlsym(RTLD_NEXT, name)) return f;
    void* lib = dlopen("libssl.so.3", RTLD_LAZY | RTLD_NOLOAD);
    return lib == nullptr ? nullptr : dlsym(lib, name);
}

template <typename Fn>
Fn ssl_function(const char* name) {
    return reinterpret_cast<Fn>(ssl_symbol(name));
}

// The program's own callback, kept in the context beside ours (and freed
// with it).
struct Chained {
    KeylogFn fn = nullptr;
};

void free_chained(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                  void* /*argp*/) {
    delete static_cast<Chained*>(ptr);
}

struct Ssl {
    CtxNewFn ctx_new = ssl_function<CtxNewFn>("SSL_CTX_new");
    CtxNewExFn ctx_new_ex = ssl_function<CtxNewExFn>("SSL_CTX_new_ex");
    SslNewFn ssl_new = ssl_function<SslNewFn>("SSL_new");
    SetKeylogFn set_keylog = ssl_function<SetKeylogFn>("SSL_CTX_set_keylog_callback");
    GetKeylogFn get_keylog = ssl_function<GetKeylogFn>("SSL_CTX_get_keylog_callback");
    GetCtxFn get_ctx = ssl_function<GetCtxFn>("SSL_get_SSL_CTX");
    SetDataFn set_data = ssl_function<SetDataFn>("SSL_CTX_set_ex_data");
    GetDataFn get_data = ssl_function<GetDataFn>("SSL_CTX_get_ex_data");
    // Where a context keeps the program's own callback.
    int index = -1;
};

const Ssl* ssl() {
    static std::once_flag once;
    static Ssl s;
    std::call_once(once, [] {
        s = Ssl{};
        auto new_index = ssl_function<NewIndexFn>("CRYPTO_get_ex_new_index");
        if (new_index != nullptr)
            s.index =
                new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_chained);
    });
    return &s;
}

bool usable(const Ssl* s) {
    return s->set_keylog != nullptr && s->get_keylog != nullptr && s->get_ctx != nullptr &&
           s->set_data != nullptr && s->get_data != nullptr && s->index >= 0;
}

KeylogFn program_callback(const Ssl* s, const SSL_CTX* ctx) {
    const auto* c = static_cast<const Chained*>(s->get_data(ctx, s->index));
    return c == nullptr ? nullptr : c->fn;
}

void keep_program_callback(const Ssl* s, SSL_CTX* ctx, KeylogFn fn) {
    auto* c = static_cast<Chained*>(s->get_data(ctx, s->index));
    if (c == nullptr) {
        c = new Chained;
        if (s->set_data(ctx, s->index, c) != 1) {
            delete c;
            return;
        }
    }
    c->fn = fn;
}

void write_line(const char* line) {
    if (log_fd < 0) return;
    // One write per line: appends of processes and threads sharing the file
    // do not interleave.
    std::string text(line);
    text += '\n';
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(log_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    explicit_bzero(text.data(), text.size());
}

void keylog_line(const SSL* ssl_conn, const char* line) {
    write_line(line);
    const Ssl* s = ssl();
    if (KeylogFn own = program_callback(s, s->get_ctx(ssl_conn))) own(ssl_conn, line);
}

void install(SSL_CTX* ctx) {
    const Ssl* s = ssl();
    if (ctx == nullptr || log_fd < 0 || !usable(s)) return;
    const KeylogFn current = s->get_keylog(ctx);
    if (current == keylog_line) return;
    // A callback set before we came (by a path we did not see) goes on
    // being called.
    if (current != nullptr) keep_program_callback(s, ctx, current);
    s->set_keylog(ctx, keylog_line);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    const Ssl* s = ssl();
    if (s->ctx_new == nullptr) return nullptr;
    SSL_CTX* ctx = s->ctx_new(method);
    install(ctx);
    return ctx;
}

__attribute__((visibility("default"))) SSL_CTX* SSL_CTX_new_ex(OSSL_LIB_CTX* lib, const char* propq,
                                                               const SSL_METHOD* method) {
    const Ssl* s = ssl();
    if (s->ctx_new_ex == nullptr) return nullptr;
    SSL_CTX* ctx = s->ctx_new_ex(lib, propq, method);
    install(ctx);
    return ctx;
}

__attribute__((visibility("default"))) SSL* SSL_new(SSL_CTX* ctx) {
    const Ssl* s = ssl();
    if (s->ssl_new == nullptr) return nullptr;
    install(ctx);
    return s->ssl_new(ctx);
}

// The program's own callback is kept beside ours, never in its place.
__attribute__((visibility("default"))) void SSL_CTX_set_keylog_callback(SSL_CTX* ctx, KeylogFn cb) {
    const Ssl* s = ssl();
    if (s->set_keylog == nullptr) return;
    if (log_fd < 0 || !usable(s)) return s->set_keylog(ctx, cb);
    keep_program_callback(s, ctx, cb);
    s->set_keylog(ctx, keylog_line);
}

} // extern "C"
