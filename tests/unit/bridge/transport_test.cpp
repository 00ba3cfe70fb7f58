// The event-loop half reading call messages as the web process sends them: the body's
// memory file, its seals and its descriptor.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "bridge/transport.h"
#include "bridge/wire.h"

namespace {

namespace wire = platform::bridge::wire;

constexpr int ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memory file holding the text, with the given seals.
int memory_file(const std::string& text, int seals) {
    int fd = memfd_create("transport-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (seals != 0) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

// A call message as the web-process half makes it; the list takes the descriptor.
WebKitUserMessage* raw_call(int fd, gint32 index) {
    wire::Call call;
    call.command = "ouvrir_document_local";
    call.frame_address = "tovira://localhost/index.html";
    call.raw = true;
    call.body_fd = index;
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(wire::CALL_MESSAGE, wire::encode_call(call), list);
    g_object_unref(list);
    return WEBKIT_USER_MESSAGE(g_object_ref_sink(message));
}

TEST(Transport, ARawBodyIsMappedAndItsDescriptorIsNotInheritedByLaunchedPrograms) {
    WebKitUserMessage* message = raw_call(memory_file("document", ALL_SEALS), 0);
    auto call = platform::bridge::decode_call(message);
    g_object_unref(message);
    ASSERT_TRUE(call) << call.error().message;
    const auto* body = std::get_if<platform::Bytes>(&call->request.body);
    ASSERT_NE(body, nullptr);
    ASSERT_EQ(body->size(), 8u);
    EXPECT_EQ(std::memcmp(body->data(), "document", 8), 0);
    ASSERT_GE(body->file_descriptor(), 0);
    const int flags = fcntl(body->file_descriptor(), F_GETFD);
    ASSERT_GE(flags, 0);
    // Commands start launchers while they hold the body: a descriptor that survived exec
    // would keep the whole document in memory for as long as the launched program runs.
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(Transport, BodiesThatCannotBeTrustedAreRefused) {
    struct Case {
        const char* what;
        int seals;
        gint32 index;
    };
    for (const Case& c : {Case{"unsealed", 0, 0},
                          Case{"writable", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 0},
                          Case{"shrinkable", F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SEAL, 0},
                          Case{"index past the list", ALL_SEALS, 1}, Case{"negative index", ALL_SEALS, -1}}) {
        WebKitUserMessage* message = raw_call(memory_file("abc", c.seals), c.index);
        auto call = platform::bridge::decode_call(message);
        g_object_unref(message);
        EXPECT_FALSE(call) << c.what;
    }
}

}  // namespace

namespace {

void note_thread(gpointer data, GObject*) { *static_cast<std::thread::id*>(data) = std::this_thread::get_id(); }

TEST(Transport, AnAnswerFromAWorkerReachesTheWebEngineOnTheEventLoopThreadOnly) {
    // No loop holds the context here, as after the event loop has ended: a worker that
    // answers must still leave the message (and the reply) to the loop's thread. (This
    // message has no reply handler, so the web engine warns when the reply is sent.)
    WebKitUserMessage* message = raw_call(memory_file("x", ALL_SEALS), 0);
    std::thread::id last_release;
    g_object_weak_ref(G_OBJECT(message), note_thread, &last_release);
    platform::Resolver resolver = platform::bridge::reply_resolver(message);
    g_object_unref(message);
    std::thread worker([resolver] { resolver.resolve(nullptr); });
    worker.join();
    resolver = platform::Resolver();
    EXPECT_EQ(last_release, std::thread::id()) << "the message was released on the worker";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(last_release, std::this_thread::get_id());
}

}  // namespace
