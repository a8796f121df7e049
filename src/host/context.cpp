#include "host/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <stdexcept>

#include "core/sys_error.hpp"

namespace vornik::host {

AppContext build_context() {
    AppContext ctx;
    ctx.product_name = kProductName;
    ctx.version = kAppVersion;
    ctx.identifier = kIdentifier;
    ctx.package.name = kProductName;
    auto v = SemVer::parse(ctx.version);
    if (!v) throw std::runtime_error("called `Result::unwrap()` on an `Err` value: " + v.error().message());
    ctx.package.version = *v;
    return ctx;
}

namespace {
struct Job {
    std::optional<AppContext> ctx;
    std::string error;
};

void* run_builder(void* arg) {
    auto* job = static_cast<Job*>(arg);
    try {
        job->ctx = build_context();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}
}  // namespace

AppContext build_context_on_big_stack() {
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;  // the builder's generated code is deep
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    Job job;
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, run_builder, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(rc).c_str());
        std::abort();
    }
    pthread_setname_np(tid, "create-context");
    pthread_join(tid, nullptr);
    if (!job.ctx) {
        std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.error.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.ctx);
}

}  // namespace vornik::host
