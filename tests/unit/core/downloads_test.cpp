/*
 * Checks the steps that give a download its place on disk: the suggested name is rid of separators
 * and leading dots, a folder is chosen and made when missing, and the first unused name in it is
 * picked, numbered if need be. The name tests are tables of input and expected text. The folder
 * and path tests work on real files, links and modes in a temporary folder that goes away with the
 * test. Failures are expected as results whose message carries the system's error number.
 */
#include "core/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::core::download_folder;
using platform::core::free_download_path;
using platform::core::make_download_folder;
using platform::core::numbered_name;
using platform::core::safe_download_name;

// A throwaway folder, removed with everything in it.
class Scratch {
public:
    Scratch() {
        char* made = g_dir_make_tmp("downloads-test-XXXXXX", nullptr);
        path_ = made != nullptr ? made : "";
        g_free(made);
    }
    ~Scratch() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor. Links are removed themselves, not followed.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy's destructor would remove the folder while the other object still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The temporary stream closes at the end of the statement, so the file is on disk on return.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
    // compares directly with 0700.
    return info.st_mode & 07777;
}

TEST(DownloadNames, AreMadeSafe) {
    struct Case {
        std::string suggested;
        std::string expected;
    };
    // Separators become underscores and dots at the very front are dropped: "../../evil.desktop"
    // turns into ".._.._evil.desktop" and then "_.._evil.desktop". A name with nothing left gets
    // the default one. Each of the two invalid UTF-8 bytes becomes a replacement character of
    // three bytes.
    for (const Case& c : {
             Case{"plain.txt", "plain.txt"},
             Case{"Rapport annuel (été) 2024.pdf", "Rapport annuel (été) 2024.pdf"},
             Case{".bashrc", "bashrc"},
             Case{"...hidden.tar.gz", "hidden.tar.gz"},
             Case{"../../evil.desktop", "_.._evil.desktop"},
             Case{"a\\b/c.txt", "a_b_c.txt"},
             Case{"/", "_"},
             Case{" .espace", " .espace"},
             Case{"fin.", "fin."},
             Case{"", "téléchargement"},
             Case{".", "téléchargement"},
             Case{"..", "téléchargement"},
             Case{"nom\xff\xfe.txt", "nom\xef\xbf\xbd\xef\xbf\xbd.txt"},
         })
        EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(DownloadNames, TakeTheirNumberBeforeTheExtension) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    };
    // The number goes before the last extension, and before ".tar" too when another extension
    // follows it, in either case of letters. "star.gz" has no dot before "tar" and "tar.gz" would
    // be left without a stem, so both split at their last dot alone.
    for (const Case& c : {
             Case{"plain.txt", 1, "plain (1).txt"},
             Case{"plain.txt", 12, "plain (12).txt"},
             Case{"LISEZMOI", 1, "LISEZMOI (1)"},
             Case{"photo.2024.jpg", 1, "photo.2024 (1).jpg"},
             Case{"archive.tar.gz", 2, "archive (2).tar.gz"},
             Case{"ARCHIVE.TAR.XZ", 1, "ARCHIVE (1).TAR.XZ"},
             Case{"sauvegarde.tar", 1, "sauvegarde (1).tar"},
             Case{"star.gz", 1, "star (1).gz"},
             Case{"tar.gz", 1, "tar (1).gz"},
             Case{"fin.", 1, "fin (1)."},
         })
        EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(DownloadFolder, IsTheConfiguredOneUnlessItIsTheHomeFolder) {
    Scratch home;
    ASSERT_FALSE(home.path().empty());
    ASSERT_EQ(symlink(home.path().c_str(), (home / "lien-maison").c_str()), 0);
    std::string fallback = home / "Downloads";
    struct Case {
        std::optional<std::string> configured;
        std::string expected;
    };
    // The home folder is recognised under other spellings too, with a trailing slash, through "."
    // or by way of a link, so comparing the text is not enough. A folder below it is accepted as
    // configured even though it does not exist yet.
    for (const Case& c : {
             Case{std::nullopt, fallback},
             Case{"", fallback},
             Case{home.path(), fallback},
             Case{home.path() + "/", fallback},
             Case{home / ".", fallback},
             Case{home / "lien-maison", fallback},
             Case{home / "Téléchargements", home / "Téléchargements"},
             Case{"/srv/partage/téléchargements", "/srv/partage/téléchargements"},
         })
        EXPECT_EQ(download_folder(c.configured, home.path()), c.expected) << c.configured.value_or("(none)");
}

TEST(DownloadFolder, IsMadeForItsOwnerWhenMissing) {
    Scratch scratch;
    std::string folder = scratch / "Downloads";
    ASSERT_TRUE(make_download_folder(folder).ok());
    EXPECT_EQ(mode_of(folder), 0700u);

    // Two parents are missing as well, and the path is passed with a trailing slash.
    std::string nested = scratch / "Documents/Reçus/Téléchargements";
    ASSERT_TRUE(make_download_folder(nested + "/").ok());
    EXPECT_EQ(mode_of(nested), 0700u);

    // One that is there is used as it is.
    std::string open = scratch / "ouvert";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // The umask may have cut the mode given to mkdir; chmod sets it exactly, so a later change
    // would show.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    EXPECT_TRUE(make_download_folder(open).ok());
    EXPECT_EQ(mode_of(open), 0755u);
}

TEST(DownloadFolder, IsNeverMadeThroughALinkNorTakenFromAFile) {
    Scratch scratch;
    // A link to a folder is the user's own arrangement and is followed...
    std::string real = scratch / "disque";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (scratch / "lien").c_str()), 0);
    EXPECT_TRUE(make_download_folder(scratch / "lien").ok());

    // ...but a link to nothing does not make what it points to.
    ASSERT_EQ(symlink((scratch / "cible").c_str(), (scratch / "pendant").c_str()), 0);
    auto dangling = make_download_folder(scratch / "pendant");
    EXPECT_FALSE(dangling.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "cible")));

    touch(scratch / "fichier");
    auto file = make_download_folder(scratch / "fichier");
    ASSERT_FALSE(file.ok());
    // Error 20 is ENOTDIR on Linux: something is there, but it is not a folder.
    EXPECT_NE(file.error().message.find("os error 20"), std::string::npos) << file.error().message;
}

TEST(DownloadPath, IsTheFirstFreeName) {
    Scratch folder;
    auto path = [&](std::string_view name) {
        auto chosen = free_download_path(folder.path(), name);
        EXPECT_TRUE(chosen.ok()) << name;
        return chosen.ok() ? *chosen : std::string();
    };
    EXPECT_EQ(path("plain.txt"), folder / "plain.txt");

    touch(folder / "plain.txt");
    EXPECT_EQ(path("plain.txt"), folder / "plain (1).txt");
    touch(folder / "plain (1).txt");
    // 3 is taken while 2 is free, so the first gap must be used and not the highest number plus
    // one.
    touch(folder / "plain (3).txt");
    EXPECT_EQ(path("plain.txt"), folder / "plain (2).txt");

    // Anything at a name takes it: a folder, a link to nothing.
    ASSERT_EQ(mkdir((folder / "LISEZMOI").c_str(), 0700), 0);
    EXPECT_EQ(path("LISEZMOI"), folder / "LISEZMOI (1)");
    // The link's target does not exist, so a check that followed links would take this name for
    // free.
    ASSERT_EQ(symlink((folder / "nulle-part").c_str(), (folder / "lien.txt").c_str()), 0);
    EXPECT_EQ(path("lien.txt"), folder / "lien (1).txt");
}

TEST(DownloadPath, FailsWhenTheFolderCannotBeLookedInto) {
    Scratch scratch;
    touch(scratch / "fichier");
    // A lookup below a regular file fails with ENOTDIR. That must come back as an error, not be
    // read as a free name.
    auto chosen = free_download_path(scratch / "fichier", "plain.txt");
    ASSERT_FALSE(chosen.ok());
    EXPECT_NE(chosen.error().message.find("os error 20"), std::string::npos) << chosen.error().message;
}

}  // namespace
