/*
 * Tests the pieces a bridge call is made of: its headers and body bytes, the resolver that carries
 * its answer, and the wire encoding between processes. Resolver copies share one answer, so the
 * tests race them, answer twice and drop them unanswered, counting what reaches the callback. The
 * wire tests encode a value to a GVariant, decode it and release the variant before comparing, so
 * decoded values must stand on their own. Input of the wrong shape has to decode to nothing.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/wire.h"
#include "platform/shell.h"

namespace {

using platform::Headers;
using platform::Resolver;
namespace wire = platform::bridge::wire;

TEST(Headers, FirstValueWinsWhateverTheCase) {
    Headers headers;
    headers.append("X-Tovira-Nom", "first");
    headers.append("x-tovira-nom", "second");
    headers.append("Other", "o");
    struct Case {
        const char* name;
        const char* expected;
    };
    // "x-tovira-no" is a prefix of a stored name and must not match: names are compared over their
    // full length.
    for (const Case& c : {Case{"x-tovira-nom", "first"}, Case{"X-TOVIRA-NOM", "first"}, Case{"other", "o"},
                          Case{"missing", nullptr}, Case{"x-tovira-no", nullptr}, Case{"", nullptr}}) {
        const std::string* value = headers.get(c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(value, nullptr) << c.name;
        } else {
            ASSERT_NE(value, nullptr) << c.name;
            EXPECT_EQ(*value, c.expected) << c.name;
        }
    }
    // The second "x-tovira-nom" is hidden from get() but still kept in the list, so three appends
    // leave three entries.
    EXPECT_EQ(headers.all().size(), 3u);
}

TEST(Headers, CaseFoldingIsAsciiOnly) {
    Headers headers;
    headers.append("\xC3\x89t\xC3\xA9", "latin");  // "Été" in UTF-8
    // The first letters are the bytes C3 89 and C3 A9, which differ only by 0x20, the same bit
    // that separates ASCII cases. Folding that bit outside A to Z would wrongly match here.
    EXPECT_EQ(headers.get("\xC3\xA9t\xC3\xA9"), nullptr);
    ASSERT_NE(headers.get("\xC3\x89T\xC3\xA9"), nullptr);
    // Bytes above 127 are kept as they are, never folded.
    headers.append("x", std::string("\xE9", 1));
    EXPECT_EQ(*headers.get("X"), std::string("\xE9", 1));
}

TEST(Bytes, CopyOfOwnsItsOwnStorage) {
    std::vector<std::uint8_t> source{1, 2, 3, 255};
    platform::Bytes bytes = platform::Bytes::copy_of(source);
    // Overwrites the source in place with the same length, so a view of its storage would now read
    // zeros.
    source.assign(4, 0);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()),
              (std::vector<std::uint8_t>{1, 2, 3, 255}));
    EXPECT_TRUE(platform::Bytes::copy_of({}).empty());
}

TEST(Resolver, AnswersOnceWhenManyThreadsRace) {
    std::atomic<int> answers{0};
    std::atomic<bool> was_resolve{false};
    Resolver resolver([&](platform::Result<nlohmann::json> result) {
        answers.fetch_add(1);
        was_resolve = result.ok();
    });
    // Holds the threads back until all sixteen exist, so that their answers really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            Resolver copy = resolver;  // copies share the one answer
            // Even threads resolve and odd ones reject, so either kind may win; the test fixes
            // only the number of answers.
            if (i % 2 == 0) copy.resolve(i);
            else copy.reject("no");
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(answers.load(), 1);
    EXPECT_TRUE(resolver.answered());
}

TEST(Resolver, SecondAnswerIsIgnoredAndDefaultIsInert) {
    std::vector<std::string> seen;
    Resolver resolver([&](platform::Result<nlohmann::json> result) {
        seen.push_back(result ? result->dump() : "error:" + result.error().message);
    });
    EXPECT_FALSE(resolver.answered());
    resolver.reject("Command x not found");
    resolver.resolve(nullptr);
    resolver.respond(nlohmann::json(1));
    EXPECT_EQ(seen, std::vector<std::string>{"error:Command x not found"});

    // A default resolver has no callback, so it stays unanswered even after resolve().
    Resolver empty;
    empty.resolve(1);  // nothing to answer, nothing happens
    EXPECT_FALSE(empty.answered());
}

TEST(Wire, CallAndHeadersRoundTrip) {
    wire::Call call;
    call.command = "plugin:notification|notify";
    call.frame_address = "https://app.tovira.example/a?b#c";
    call.main_frame = true;
    call.raw = false;
    // The two indexes differ so that swapping them in the encoding would show. The second round
    // flips both flags and uses -1, the index that stands for no headers.
    call.body_fd = 1;
    call.headers_fd = 0;
    // Sinking the floating reference makes this test the owner, so the single unref below releases
    // the variant.
    GVariant* encoded = g_variant_ref_sink(wire::encode_call(call));
    auto decoded = wire::decode_call(encoded);
    g_variant_unref(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->command, call.command);
    EXPECT_EQ(decoded->frame_address, call.frame_address);
    EXPECT_TRUE(decoded->main_frame);
    EXPECT_FALSE(decoded->raw);
    EXPECT_EQ(decoded->body_fd, 1);
    EXPECT_EQ(decoded->headers_fd, 0);

    call.raw = true;
    call.main_frame = false;
    call.body_fd = 0;
    call.headers_fd = -1;
    encoded = g_variant_ref_sink(wire::encode_call(call));
    decoded = wire::decode_call(encoded);
    g_variant_unref(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->raw);
    EXPECT_FALSE(decoded->main_frame);
    EXPECT_EQ(decoded->body_fd, 0);
    EXPECT_EQ(decoded->headers_fd, -1);

    // Header names and values are byte strings: any byte, NUL included, comes back.
    const wire::HeaderList headers{{"x-tovira-nom", std::string("caf\xE9", 4)}, {"nul", std::string("a\0b", 3)},
                                   {"", ""}};
    GVariant* list = g_variant_ref_sink(wire::encode_headers(headers));
    EXPECT_EQ(wire::decode_headers(g_variant_get_data(list), g_variant_get_size(list)), headers);
    g_variant_unref(list);
    // No data at all decodes to an empty list.
    EXPECT_EQ(wire::decode_headers(nullptr, 0), wire::HeaderList());
}

TEST(Wire, RejectsMessagesOfAnotherShape) {
    GVariant* wrong = g_variant_ref_sink(g_variant_new("(ss)", "a", "b"));
    EXPECT_FALSE(wire::decode_call(wrong));
    EXPECT_FALSE(wire::decode_reply(wrong));
    EXPECT_FALSE(wire::init_data_matches(wrong));
    g_variant_unref(wrong);
    EXPECT_FALSE(wire::decode_call(nullptr));

    // Same shape as the real init data but a version one higher: the number must match, not just
    // the type.
    GVariant* old = g_variant_ref_sink(g_variant_new("(u)", wire::PROTOCOL_VERSION + 1));
    EXPECT_FALSE(wire::init_data_matches(old));
    g_variant_unref(old);
    GVariant* current = g_variant_ref_sink(wire::encode_init_data());
    EXPECT_TRUE(wire::init_data_matches(current));
    g_variant_unref(current);
}

TEST(Wire, ReplyRoundTripAndInvalidText) {
    for (const wire::Reply& reply : {wire::Reply{true, "null"}, wire::Reply{false, "fichier vide"},
                                     wire::Reply{false, "format non autorisé : "}}) {
        GVariant* encoded = g_variant_ref_sink(wire::encode_reply(reply));
        auto decoded = wire::decode_reply(encoded);
        g_variant_unref(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->ok, reply.ok);
        EXPECT_EQ(decoded->text, reply.text);
    }
    // Text that is not UTF-8 must still make a reply (repaired), not a failure.
    GVariant* encoded = g_variant_ref_sink(wire::encode_reply({false, std::string("a\xFFz")}));
    auto decoded = wire::decode_reply(encoded);
    g_variant_unref(encoded);
    ASSERT_TRUE(decoded);
    // The lone FF byte is replaced by EF BF BD, the UTF-8 form of U+FFFD, and its neighbours are
    // kept.
    EXPECT_EQ(decoded->text, "a\xEF\xBF\xBDz");
}

TEST(Wire, ByteStringsFromJavaScriptText) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // Each code point up to U+00FF becomes one byte: C3 A9 is U+00E9 and gives E9. U+0100 and
    // U+20AC do not fit in a byte, and a bare FF is not UTF-8, so these give no value, which is
    // distinct from the empty string.
    for (const Case& c : {Case{"plain", "plain"}, Case{"caf\xC3\xA9", std::string("caf\xE9")},
                          Case{"\xC3\xBF", std::string("\xFF")}, Case{"\xC4\x80", std::nullopt},
                          Case{"\xE2\x82\xAC", std::nullopt}, Case{"\xFF", std::nullopt},
                          Case{std::string("a\0b", 3), std::string("a\0b", 3)}, Case{"", ""}}) {
        EXPECT_EQ(wire::byte_string_from_utf8(c.text), c.bytes) << c.text;
    }
}

}  // namespace

namespace {

TEST(Resolver, TheLastCopyDroppedUnansweredRejectsOnce) {
    std::vector<std::string> answers;
    {
        // The text after the callback is the rejection sent if the last copy goes away unanswered.
        Resolver resolver([&](platform::Result<nlohmann::json> result) {
            answers.push_back(result.ok() ? "resolved" : result.error().message);
        }, "Command x not found");
        Resolver copy = resolver;
        { Resolver another = copy; }
        EXPECT_TRUE(answers.empty()) << "a copy went away while others remain";
    }
    // The rejection arrives as the scope closes, which is why answers is declared outside it.
    EXPECT_EQ(answers, std::vector<std::string>{"Command x not found"});

    answers.clear();
    {
        Resolver resolver([&](platform::Result<nlohmann::json> result) {
            answers.push_back(result.ok() ? "resolved" : result.error().message);
        }, "Command x not found");
        resolver.resolve(1);
    }
    EXPECT_EQ(answers, std::vector<std::string>{"resolved"}) << "an answered call is not answered again";
}

TEST(Resolver, ADroppedTaskRejectsFromTheThreadThatDropsIt) {
    std::atomic<int> rejections{0};
    std::thread::id answered_on;
    {
        Resolver resolver([&](platform::Result<nlohmann::json> result) {
            if (!result.ok()) rejections.fetch_add(1);
            answered_on = std::this_thread::get_id();
        }, "gone");
        std::function<void()> task = [resolver] { resolver.resolve(nullptr); };
        // Lets go of this thread's copy, leaving the task with the last one. Otherwise the
        // rejection would come from this thread when the scope closes.
        resolver = Resolver();
        // The task never runs: its pool let it go, on a thread of its own.
        std::thread([task = std::move(task)]() mutable { task = nullptr; }).join();
    }
    EXPECT_EQ(rejections.load(), 1);
    // The join above orders the worker's write to answered_on before this read.
    EXPECT_NE(answered_on, std::this_thread::get_id());
}

}  // namespace
