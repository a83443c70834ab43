// The floor of the ZIP benchmark: one thread reads every file of a tree in
// 64 KiB pieces, takes the CRC-32 of each piece and writes it to stdout.
// Nothing a ZIP writer could skip, nothing more.
//   zip_floor DIR | cat >/dev/null
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

static std::vector<char> buf(65536);
static unsigned long files = 0;

static bool write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

static void walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        if (e->d_type == DT_DIR) {
            subdirs.push_back(path);
            continue;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        uLong crc = crc32(0, Z_NULL, 0);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
            if (!write_all(buf.data(), static_cast<size_t>(n)))
                _exit(1);
        }
        ::close(fd);
        ++files;
        (void)crc;
    }
    ::closedir(d);
    for (const auto& s : subdirs)
        walk(s);
}

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    walk(argv[1]);
    std::fprintf(stderr, "%lu files\n", files);
    return 0;
}
