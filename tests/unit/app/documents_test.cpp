#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tovira.h"

namespace fs = std::filesystem;

namespace {

// The file name that a header yields: decoded, its extension checked, then cleaned.
std::string cleaned(std::string_view header) {
    std::string name = percent_decode_name(header);
    std::string extension = name.substr(name.rfind('.') + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return safe_file_name(name, extension);
}

platform::CommandRequest raw_request(std::string_view content, std::optional<std::string> name) {
    platform::CommandRequest request;
    request.body = platform::Bytes::copy_of(
        {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    if (name) request.headers.append("X-Tovira-Nom", *name);
    return request;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DocumentFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovira-documents-test-XXXXXX";
        root = mkdtemp(pattern);
        folder = root / "tovira-documents";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root, folder;
};

}  // namespace

TEST(DocumentName, DecodesAndCleansTheHeader) {
    const std::string letters100(100, 'a');
    struct Case {
        std::string header;
        std::string file;
    };
    const Case cases[] = {
        {"Rapport%20annuel%202024.PDF", "Rapport annuel 2024.pdf"},
        {"%C3%89t%C3%A9.odt", "\u00c9t\u00e9.odt"},
        {"%E9t%E9.odt", "t.odt"},  // invalid UTF-8 becomes U+FFFD, which the filter drops
        {"..%2F..%2Fetc%2Frapport.txt", "rapport.txt"},
        {"C:\\dossier\\rapport.txt", "rapport.txt"},
        {"a.b.c.pdf", "abc.pdf"},
        {".pdf", "document.pdf"},
        {"%20%20.pdf", "document.pdf"},
        {letters100 + ".txt", std::string(80, 'a') + ".txt"},
        {"%20%20" + std::string(80, 'b') + ".txt", std::string(78, 'b') + ".txt"},
        {"100%.txt", "100.txt"},
        {"50%-5.txt", "50-5.txt"},
        {"%+41.txt", "41.txt"},
        {"caf\u00e9 \u2162 \u00bd (v2)_final-1.odt", "caf\u00e9 \u2162 \u00bd (v2)_final-1.odt"},
        {"tab\there.csv", "tabhere.csv"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleaned(c.header), c.file) << c.header;
}

TEST(PercentDecodeName, KeepsWhatIsNoEscape) {
    EXPECT_EQ(percent_decode_name("a+b"), "a+b");
    EXPECT_EQ(percent_decode_name("%"), "%");
    EXPECT_EQ(percent_decode_name("%4"), "%4");
    EXPECT_EQ(percent_decode_name("%41"), "A");
    EXPECT_EQ(percent_decode_name("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode_name("%e9"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode_name(""), "");
}

TEST_F(DocumentFolder, ChecksComeInOrder) {
    struct Case {
        platform::CommandRequest request;
        std::string error;
    };
    platform::CommandRequest json;
    json.body = nlohmann::json{{"bytes", {1, 2, 3}}};
    json.headers.append("x-tovira-nom", "a.pdf");
    std::vector<Case> cases;
    cases.push_back({std::move(json), "contenu attendu en octets bruts"});
    cases.push_back({raw_request("", "photo.JPG"), "fichier vide"});
    cases.push_back({raw_request("x", std::nullopt), "format non autorisé : "});
    cases.push_back({raw_request("x", "\xc3\xa9t\xc3\xa9.pdf"), "format non autorisé : "});
    cases.push_back({raw_request("x", "photo.JPG"), "format non autorisé : jpg"});
    cases.push_back({raw_request("x", "archive.tar.gz"), "format non autorisé : gz"});
    cases.push_back({raw_request("x", "dossier.old/notes"), "format non autorisé : old/notes"});
    for (auto& c : cases) {
        auto result = write_local_document(c.request, folder.string());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_FALSE(fs::exists(folder)) << "a refused call creates nothing";
}

TEST_F(DocumentFolder, SizeLimitIsInclusive) {
    std::string largest(MAX_DOCUMENT_SIZE, 'x');
    auto accepted = write_local_document(raw_request(largest, "grand.txt"), folder.string());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_EQ(fs::file_size(folder / "grand.txt"), MAX_DOCUMENT_SIZE);

    largest.push_back('x');
    auto refused = write_local_document(raw_request(largest, "grand.txt"), folder.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "fichier trop volumineux pour être ouvert ainsi");
}

TEST_F(DocumentFolder, WritesTheBodyUnderTheCleanedNameForTheOwnerOnly) {
    auto first = write_local_document(raw_request("premier", "Rapport%20annuel.PDF"), folder.string());
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, (folder / "Rapport annuel.pdf").string());
    EXPECT_EQ(read_file(folder / "Rapport annuel.pdf"), "premier");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // A later document of the same cleaned name replaces the earlier one.
    ASSERT_TRUE(write_local_document(raw_request("second", "Rapport annuel.pdf"), folder.string()).ok());
    EXPECT_EQ(read_file(folder / "Rapport annuel.pdf"), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST_F(DocumentFolder, NeverFollowsALinkAtTheFolderOrTheFile) {
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", folder);
    auto refused = write_local_document(raw_request("x", "a.txt"), folder.string());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

    fs::remove(folder);
    fs::create_directory(folder);
    std::ofstream(root / "victim") << "intact";
    fs::create_symlink(root / "victim", folder / "a.txt");
    ASSERT_TRUE(write_local_document(raw_request("nouveau", "a.txt"), folder.string()).ok());
    EXPECT_EQ(read_file(root / "victim"), "intact");
    EXPECT_FALSE(fs::is_symlink(folder / "a.txt"));
    EXPECT_EQ(read_file(folder / "a.txt"), "nouveau");
}

TEST_F(DocumentFolder, ConcurrentCallsForOneNameLeaveOneWholeDocument) {
    const std::size_t size = 4 * 1024 * 1024;
    std::vector<std::thread> writers;
    for (char fill : {'a', 'b', 'c', 'd', 'e', 'f'}) {
        writers.emplace_back([this, fill, size] {
            auto result = write_local_document(raw_request(std::string(size, fill), "meme.txt"), folder.string());
            EXPECT_TRUE(result.ok()) << result.error().message;
        });
    }
    for (auto& writer : writers) writer.join();
    std::string content = read_file(folder / "meme.txt");
    ASSERT_EQ(content.size(), size);
    EXPECT_EQ(content.find_first_not_of(content.front()), std::string::npos) << "documents interleaved";
}

TEST_F(DocumentFolder, BodyInAMemoryFileIsCopiedWhole) {
    // The bridge hands raw bodies over in a sealed memory file; the command copies from
    // its descriptor. An odd size checks that the last partial page arrives too.
    std::string content(5 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    int fd = memfd_create("body", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto owner = std::shared_ptr<const void>(nullptr, [fd](const void*) { close(fd); });
    platform::CommandRequest request;
    request.body = platform::Bytes(owner, reinterpret_cast<const std::uint8_t*>(content.data()),
                                   content.size(), fd);
    request.headers.append("x-tovira-nom", "grand%20fichier.csv");
    auto written = write_local_document(request, folder.string());
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(read_file(folder / "grand fichier.csv"), content);
}

TEST(DocumentsDir, UsesTheTemporaryDirectoryAsItIs) {
    EXPECT_EQ(documents_dir_in("/tmp"), "/tmp/tovira-documents");
    EXPECT_EQ(documents_dir_in("/var/tmp/"), "/var/tmp/tovira-documents");
    EXPECT_EQ(documents_dir_in(""), "tovira-documents");
    EXPECT_EQ(documents_dir_in("relatif"), "relatif/tovira-documents");
}
