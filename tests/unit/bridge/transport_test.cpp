// The event-loop half reading call messages as the web process sends them: the memory
// files of the body and the headers, their seals, and when they are read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "bridge/transport.h"
#include "bridge/wire.h"

namespace {

namespace wire = platform::bridge::wire;

constexpr int ALL_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memory file holding the text, with the given seals.
int memory_file(const std::string& text, int seals, const char* name = "transport-test") {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (seals != 0) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

std::string headers_data(const wire::HeaderList& headers) {
    GVariant* encoded = g_variant_ref_sink(wire::encode_headers(headers));
    std::string data(static_cast<const char*>(g_variant_get_data(encoded)), g_variant_get_size(encoded));
    g_variant_unref(encoded);
    return data;
}

// A call message as the web-process half makes it; the list takes the descriptors.
WebKitUserMessage* call_message(bool raw, std::vector<int> fds, gint32 body_index, gint32 headers_index = -1) {
    wire::Call call;
    call.command = "ouvrir_document_local";
    call.frame_address = "tovira://localhost/index.html";
    call.raw = raw;
    call.body_fd = body_index;
    call.headers_fd = headers_index;
    GUnixFDList* list = g_unix_fd_list_new_from_array(fds.data(), static_cast<gint>(fds.size()));
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(wire::CALL_MESSAGE, wire::encode_call(call), list);
    g_object_unref(list);
    return WEBKIT_USER_MESSAGE(g_object_ref_sink(message));
}

WebKitUserMessage* raw_call(int fd, gint32 index) { return call_message(true, {fd}, index); }

// Whether this process maps a memory file of that name.
bool mapped(const std::string& name) {
    gchar* maps = nullptr;
    if (!g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr)) return false;
    const bool found = std::strstr(maps, ("memfd:" + name).c_str()) != nullptr;
    g_free(maps);
    return found;
}

TEST(Transport, ARawBodyIsMappedAndItsDescriptorIsNotInheritedByLaunchedPrograms) {
    WebKitUserMessage* message = raw_call(memory_file("document", ALL_SEALS), 0);
    auto call = platform::bridge::decode_call(message);
    g_object_unref(message);
    ASSERT_TRUE(call) << call.error().message;
    auto request = call->read_request();
    ASSERT_TRUE(request) << request.error().message;
    const auto* body = std::get_if<platform::Bytes>(&request->body);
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

TEST(Transport, HeadersAndAJsonBodyAreReadOnlyWhenAskedFor) {
    const wire::HeaderList headers{{"x-tovira-nom", std::string("caf\xE9", 4)}, {"nul", std::string("a\0b", 3)}};
    WebKitUserMessage* message = call_message(
        false, {memory_file(R"({"a":[1,"\u00e9"]})", ALL_SEALS, "json-body"),
                memory_file(headers_data(headers), ALL_SEALS, "header-list")}, 0, 1);
    auto call = platform::bridge::decode_call(message);
    g_object_unref(message);
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->command, "ouvrir_document_local");
    EXPECT_EQ(call->frame_address, "tovira://localhost/index.html");
    // Who calls and what is known; nothing of the files has been mapped yet.
    EXPECT_FALSE(mapped("json-body"));
    EXPECT_FALSE(mapped("header-list"));

    auto request = call->read_request();
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(std::get<nlohmann::json>(request->body), nlohmann::json::parse(R"({"a":[1,"é"]})"));
    EXPECT_EQ(request->headers.all(), headers);
    // Both were read whole and let go.
    EXPECT_FALSE(mapped("json-body"));
    EXPECT_FALSE(mapped("header-list"));
}

TEST(Transport, FilesThatCannotBeTrustedOrReadFailTheReadingNotTheCall) {
    struct Case {
        const char* what;
        bool raw;
        std::string body;
        int body_seals;
        gint32 body_index;
        std::string headers;
        int header_seals;
        gint32 headers_index;
        const char* error;  // nullptr: any
    };
    const Case cases[] = {
        {"unsealed", true, "abc", 0, 0, "", 0, -1, "bridge body is not sealed"},
        {"writable", true, "abc", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, 0, "", 0, -1, nullptr},
        {"shrinkable", true, "abc", F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SEAL, 0, "", 0, -1, nullptr},
        {"index past the list", true, "abc", ALL_SEALS, 1, "", 0, -1, nullptr},
        {"negative index", true, "abc", ALL_SEALS, -1, "", 0, -1, nullptr},
        {"unsealed headers", true, "abc", ALL_SEALS, 0, headers_data({{"a", "b"}}), 0, 1, nullptr},
        {"headers index past the list", true, "abc", ALL_SEALS, 0, headers_data({{"a", "b"}}), ALL_SEALS, 2,
         nullptr},
        // Framing offsets past the data: no header list that the web process writes.
        {"malformed headers", true, "abc", ALL_SEALS, 0, "\xFF\xFF\xFF\xFF\x01", ALL_SEALS, 1,
         "the call's headers cannot be read"},
        {"JSON text with a lone surrogate", false, R"("\ud800")", ALL_SEALS, 0, "", 0, -1,
         "the call's JSON body cannot be read"},
        {"empty JSON text", false, "", ALL_SEALS, 0, "", 0, -1, "the call's JSON body cannot be read"},
    };
    for (const Case& c : cases) {
        std::vector<int> fds{memory_file(c.body, c.body_seals)};
        if (c.headers_index >= 0) fds.push_back(memory_file(c.headers, c.header_seals));
        WebKitUserMessage* message = call_message(c.raw, fds, c.body_index, c.headers_index);
        auto call = platform::bridge::decode_call(message);
        g_object_unref(message);
        ASSERT_TRUE(call) << c.what << ": " << call.error().message;
        auto request = call->read_request();
        ASSERT_FALSE(request) << c.what;
        if (c.error != nullptr) {
            EXPECT_EQ(request.error().message, c.error) << c.what;
        }
    }
}

// Whether this process has a memory file of that name open.
bool open_file(const std::string& name) {
    GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
    if (dir == nullptr) return false;
    bool found = false;
    while (const gchar* entry = g_dir_read_name(dir)) {
        gchar* target = g_file_read_link(("/proc/self/fd/" + std::string(entry)).c_str(), nullptr);
        found = found || (target != nullptr && std::string(target).starts_with("/memfd:" + name));
        g_free(target);
    }
    g_dir_close(dir);
    return found;
}

TEST(Transport, TheReplyTakesTheFilesFromTheMessageAndClosesThem) {
    // Freeing a large memory file takes a while: once the call is answered its files
    // leave the message, so that letting the message go on the event loop frees nothing,
    // and are closed elsewhere.
    WebKitUserMessage* message = call_message(
        false, {memory_file("null", ALL_SEALS, "answered-body"), memory_file("", ALL_SEALS, "answered-headers")}, 0,
        1);
    ASSERT_TRUE(open_file("answered-body"));
    platform::Resolver resolver = platform::bridge::reply_resolver(message);
    resolver.reject("Command ouvrir_document_local not allowed by ACL");
    // The reply goes out from the event loop (no loop runs here: it is posted to it).
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(g_unix_fd_list_get_length(webkit_user_message_get_fd_list(message)), 0);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while ((open_file("answered-body") || open_file("answered-headers")) && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(open_file("answered-body"));
    EXPECT_FALSE(open_file("answered-headers"));
    g_object_unref(message);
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
