// The native command `ouvrir_document_local`: a local page hands over a document as raw
// bytes with its file name; it is written under a cleaned name into the documents
// folder and opened with the desktop's default application.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tovira.h"

namespace {

constexpr std::string_view COMMAND_NAME = "ouvrir_document_local";
constexpr std::string_view NAME_HEADER = "x-tovira-nom";
constexpr std::string_view DOCUMENTS_FOLDER = "tovira-documents";

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // Closes what it holds before taking over, then leaves -1 in the source, so the destructor of
    // a temporary on the right-hand side closes nothing.
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Valid UTF-8 unchanged; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past the sequence it read and sets c negative when that is ill-formed,
        // so start and i enclose exactly the bytes to copy.
        U8_NEXT(data, i, length, c);
        if (c < 0)
            text += "\xEF\xBF\xBD";
        else
            text.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return text;
}

// Accepts tab and printable ASCII; an empty value passes too. A name with other characters
// therefore has to arrive percent-encoded, or write_local_document ignores the header.
bool header_is_usable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == 9 || (byte >= 32 && byte <= 126);
    });
}

// Letters and digits of any script pass, along with a few ASCII signs. Dots, slashes and control
// characters do not, so a stem filtered through here can neither leave the folder nor hide the
// file with a leading dot.
bool keeps_character(UChar32 c) {
    if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

// An empty folder yields the bare name, not a path under the root. "/tmp" and "/tmp/" both give
// "/tmp/x" for the name "x".
std::string join_path(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string path(folder);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

// Creates the documents folder (missing parents as usual, the folder itself for the
// owner only) and opens it. The folder sits at a predictable name in a directory that
// every local user can write, so it must be a real directory owned by us, never a
// link that someone planted there.
platform::Result<int> open_documents_folder(const std::string& folder) {
    // For "/tmp/tovira-documents" the parent is "/tmp". With no slash, or only a leading one, the
    // parent is empty and there is nothing to create.
    std::size_t slash = folder.find_last_of('/');
    std::string parent = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    if (!parent.empty() && g_mkdir_with_parents(parent.c_str(), 0777) != 0)
        return platform::os_error(errno);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
    // Type and owner are checked on the open descriptor rather than on the path, so swapping the
    // directory after this line cannot change what was checked. The caller must close the
    // descriptor returned.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return platform::os_error(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // Saved first, since close may overwrite errno.
        int error = errno;
        close(fd);
        return platform::os_error(error);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return platform::os_error(EPERM);
    }
    return fd;
}

// Writes the body into a fresh file beside the target and renames it over the target,
// so that concurrent calls for the same name each leave one whole document and a link
// at the target's name is replaced, never followed.
platform::Status write_document(int folder_fd, const std::string& file_name,
                                const platform::Bytes& body) {
    std::string temporary;
    FileDescriptor file;
    // Another round happens only when the random name is already taken; other errors return at
    // once.
    for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
        std::array<unsigned char, 8> random{};
        if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            return platform::os_error(errno);
        temporary = ".tovira-";
        // The low four bits of each byte pick one hex digit, so 0xA7 gives "7" and eight bytes
        // give eight digits.
        for (unsigned char byte : random) temporary += "0123456789abcdef"[byte & 15];
        file = FileDescriptor(openat(folder_fd, temporary.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // errno still stems from openat: after a failure both the old and the new descriptor are
        // -1, so the assignment and the temporary's destructor never call close.
        if (!file.valid() && errno != EEXIST) return platform::os_error(errno);
    }
    if (!file.valid()) return platform::os_error(EEXIST);

    // The error is passed by value, so callers' errno is read before unlinkat can change it.
    auto fail = [&](int error) {
        unlinkat(folder_fd, temporary.c_str(), 0);
        return platform::os_error(error);
    };
    // A body that lives in a file is copied inside the kernel, which is much faster
    // than faulting each page of its mapping in; anything else is written from memory.
    std::size_t done = 0;
    if (body.file_descriptor() >= 0) {
        // With an explicit offset, sendfile leaves the body descriptor's own position untouched
        // and advances offset in step with done.
        off_t offset = 0;
        while (done < body.size()) {
            ssize_t sent = sendfile(file.get(), body.file_descriptor(), &offset, body.size() - done);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) {
                if (sent < 0 && errno != EINVAL && errno != ENOSYS) return fail(errno);
                break;  // not supported for this file: write the rest from memory
            }
            done += static_cast<std::size_t>(sent);
        }
    }
    // Continues wherever sendfile stopped. If 4096 of 10000 bytes went through, the remaining 5904
    // are written from memory, after those already in the file; if everything was sent, the loop
    // does not run.
    while (done < body.size()) {
        ssize_t written = write(file.get(), body.data() + done, body.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(written);
    }
    if (renameat(folder_fd, temporary.c_str(), folder_fd, file_name.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::string documents_dir_in(std::string_view temp_dir) { return join_path(temp_dir, DOCUMENTS_FOLDER); }

std::string documents_dir(const platform::ShellHandle& app) { return documents_dir_in(app.temp_dir()); }

// Decodes in a single pass: "%C3%A9" becomes "é", while "%2541" becomes "%41" and no further. A
// percent sign without two hex digits after it stays as it is. The result may contain slashes or
// NUL, so it must go through safe_file_name before it names a file.
std::string percent_decode_name(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    std::size_t n = value.size();
    for (std::size_t i = 0; i < n;) {
        if (value[i] == '%' && i + 2 < n) {
            int high = hex_value(value[i + 1]), low = hex_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        bytes += value[i];
        i += 1;
    }
    return utf8_lossy(bytes);
}

// Builds the name from the last path component, without its own extension, and appends the given
// one unchecked, so the caller must have vetted it. "C:\docs\Bilan: mai.v2.pdf" with "pdf" gives
// "Bilan maiv2.pdf". Different inputs can end up with the same name, in which case the later
// document replaces the earlier.
std::string safe_file_name(std::string_view name, std::string_view extension) {
    std::size_t separator = name.find_last_of("/\\");
    std::string_view base = separator == std::string_view::npos ? name : name.substr(separator + 1);
    std::size_t dot = base.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);

    std::string kept;
    std::size_t kept_count = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(stem.data());
    auto length = static_cast<int32_t>(stem.size());
    // The limit counts characters kept, not bytes, and dropped characters do not use it up.
    for (int32_t i = 0; i < length && kept_count < MAX_FILE_STEM_CHARS;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0 || !keeps_character(c)) continue;
        kept.append(stem.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        ++kept_count;
    }
    // Trimming comes after filtering because a dropped character can expose a space: "# note" is "
    // note" by now. A stem with nothing left, as from ".pdf", becomes "document".
    std::size_t first = kept.find_first_not_of(' ');
    std::string trimmed = first == std::string::npos
                              ? std::string()
                              : kept.substr(first, kept.find_last_not_of(' ') - first + 1);
    if (trimmed.empty()) trimmed = "document";
    return trimmed + "." + std::string(extension);
}

// Checks the body and the extension before touching the disk, so a rejected request creates no
// folder or file. On success it returns the path of the finished file.
platform::Result<std::string> write_local_document(const platform::CommandRequest& request,
                                                  std::string_view folder) {
    const auto* body = std::get_if<platform::Bytes>(&request.body);
    if (body == nullptr) return platform::Error{"contenu attendu en octets bruts"};
    if (body->empty()) return platform::Error{"fichier vide"};
    if (body->size() > MAX_DOCUMENT_SIZE)
        return platform::Error{"fichier trop volumineux pour être ouvert ainsi"};

    std::string name = "document";
    // Without a usable header the name stays "document", which has no dot, so the format check
    // below sees an empty extension.
    if (const std::string* header = request.headers.get(NAME_HEADER); header && header_is_usable(*header))
        name = percent_decode_name(*header);

    std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // Only ASCII letters are lowered, so "PDF" matches an entry "pdf". The lowered form also ends
    // up in the file name.
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(std::begin(ALLOWED_EXTENSIONS), std::end(ALLOWED_EXTENSIONS), extension) ==
        std::end(ALLOWED_EXTENSIONS))
        return platform::Error{"format non autorisé : " + extension};

    std::string folder_path(folder);
    auto folder_fd = open_documents_folder(folder_path);
    if (!folder_fd) return folder_fd.take_error();
    // Takes ownership of the descriptor, which is thus closed on both the error and the success
    // path.
    FileDescriptor folder_guard(*folder_fd);

    std::string file_name = safe_file_name(name, extension);
    if (auto written = write_document(folder_guard.get(), file_name, *body); !written)
        return written.take_error();
    return join_path(folder_path, file_name);
}

// The file is written before the opener is looked up, so it remains in the folder even when
// opening fails.
platform::Status ouvrir_document_local(const platform::ShellHandle& app,
                                       const platform::CommandRequest& request) {
    auto path = write_local_document(request, documents_dir(app));
    if (!path) return path.take_error();
    auto opener = app.state<platform::opener::Opener>();
    if (!opener) return platform::Error{"opener unavailable"};
    return opener->open_path(utf8_lossy(*path), std::nullopt);
}

// False means the command is another one and the invocation is untouched. True means the
// invocation was moved from and must not be used again; its answer comes later, when the spawned
// task resolves or rejects it.
bool dispatch_command(platform::Invocation& invocation) {
    if (invocation.command != COMMAND_NAME) return false;
    // Shared ownership keeps the request and its resolver alive until the task has run, after this
    // function has returned.
    auto task = std::make_shared<platform::Invocation>(std::move(invocation));
    platform::ShellHandle app = task->shell();
    app.spawn([task] {
        auto result = ouvrir_document_local(task->shell(), task->request);
        if (result)
            task->resolver.resolve(nullptr);
        else
            task->resolver.reject(result.error().message);
    });
    return true;
}
