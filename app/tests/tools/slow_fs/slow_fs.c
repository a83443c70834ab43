// A small FUSE file system for the tests: a read-only view of a folder whose
// opens, listings and reads can be made to wait, as a network folder or a
// disk that has to spin up would. It is a Linux program on purpose: the
// program under test (also the Windows build under Wine, through drive Z:)
// meets slow storage where real storage is slow, in the system, and carries
// no hook of its own for it.
//
//   quillow-slow-fs <folder> <mount point> [<block device>]
//
// With a block device the mount is of type fuseblk, as ntfs-3g and exfat
// drives are, else fuse. It prints "ready" once mounted, then takes one
// command per line on stdin, one answer line each:
//   slow <ms> [steps]   the steps named (a comma-separated list of "open":
//                       a file's open, "list": a folder's listing, "read":
//                       a file's read; all three when none is given) wait
//                       <ms> each -> ok. A folder's open never waits, so
//                       that a folder is found at once and what follows is
//                       what waits.
//   fast                nothing waits any more, waiting calls go on -> ok
//   stalled             calls waiting now -> <n>
// It ends when the mount goes (umount); end of input lets every call go on.
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static const char* source;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
enum { STEP_OPEN = 1, STEP_LIST = 2, STEP_READ = 4 };
static long delay_ms;
static int slow_steps;
static unsigned generation;
static int waiters;

// Waits as slow storage would, until the delay has passed or the storage is
// told to answer again.
static void wait_step(int step) {
    pthread_mutex_lock(&mutex);
    if (delay_ms > 0 && (slow_steps & step)) {
        unsigned at = generation;
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += delay_ms / 1000;
        until.tv_nsec += (delay_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        ++waiters;
        while (at == generation)
            if (pthread_cond_timedwait(&changed, &mutex, &until) == ETIMEDOUT)
                break;
        --waiters;
    }
    pthread_mutex_unlock(&mutex);
}

static void full_path(char* out, const char* path) {
    snprintf(out, PATH_MAX, "%s%s", source, path);
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    char p[PATH_MAX];
    full_path(p, path);
    return lstat(p, st) == 0 ? 0 : -errno;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
    char p[PATH_MAX];
    full_path(p, path);
    ssize_t n = readlink(p, buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    wait_step(STEP_OPEN);
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    char p[PATH_MAX];
    full_path(p, path);
    int fd = open(p, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    // Every read a request of its own, so that each one waits.
    fi->direct_io = 1;
    return 0;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
    (void)path;
    wait_step(STEP_READ);
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int fs_opendir(const char* path, struct fuse_file_info* fi) {
    char p[PATH_MAX];
    full_path(p, path);
    DIR* d = opendir(p);
    if (!d)
        return -errno;
    fi->fh = (uint64_t)(uintptr_t)d;
    return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    wait_step(STEP_LIST);
    DIR* d = (DIR*)(uintptr_t)fi->fh;
    rewinddir(d);
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, 0))
            break;
    }
    return 0;
}

static int fs_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir((DIR*)(uintptr_t)fi->fh);
    return 0;
}

static int fs_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return statvfs(source, st) == 0 ? 0 : -errno;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // Names and attributes, once looked up, stay in the kernel's caches, so
    // that a path is "cached" to the system as on a disk: what waits is the
    // file system's own open and read.
    cfg->entry_timeout = 3600;
    cfg->attr_timeout = 3600;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    return NULL;
}

static const struct fuse_operations ops = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .open = fs_open,
    .read = fs_read,
    .statfs = fs_statfs,
    .release = fs_release,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .init = fs_init,
};

static void set_delay(long ms, int steps) {
    pthread_mutex_lock(&mutex);
    delay_ms = ms;
    slow_steps = steps;
    ++generation;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

static void* control(void* arg) {
    (void)arg;
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        char what[64] = "";
        long ms = 0;
        if (sscanf(line, "slow %ld %63s", &ms, what) >= 1) {
            int steps = what[0] ? 0 : STEP_OPEN | STEP_LIST | STEP_READ;
            steps |= strstr(what, "open") ? STEP_OPEN : 0;
            steps |= strstr(what, "list") ? STEP_LIST : 0;
            steps |= strstr(what, "read") ? STEP_READ : 0;
            set_delay(ms, steps);
            puts("ok");
        } else if (strncmp(line, "fast", 4) == 0) {
            set_delay(0, 0);
            puts("ok");
        } else if (strncmp(line, "stalled", 7) == 0) {
            pthread_mutex_lock(&mutex);
            int n = waiters;
            pthread_mutex_unlock(&mutex);
            printf("%d\n", n);
        } else {
            puts("error unknown command");
        }
        fflush(stdout);
    }
    set_delay(0, 0);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s <folder> <mount point> [<block device>]\n", argv[0]);
        return 2;
    }
    static char real[PATH_MAX];
    if (!realpath(argv[1], real)) {
        perror(argv[1]);
        return 1;
    }
    source = real;
    char options[PATH_MAX + 64];
    if (argc == 4)
        snprintf(options, sizeof options, "ro,blkdev,fsname=%s", argv[3]);
    else
        snprintf(options, sizeof options, "ro,fsname=quillow-slow");
    char* fuse_argv[] = {argv[0], "-o", options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    struct fuse* fs = fuse_new(&args, &ops, sizeof ops, NULL);
    if (!fs || fuse_mount(fs, argv[2]) != 0) {
        fprintf(stderr, "cannot mount %s\n", argv[2]);
        return 1;
    }
    puts("ready");
    fflush(stdout);
    pthread_t t;
    pthread_create(&t, NULL, control, NULL);
    pthread_detach(t);
    // Enough threads for every stalled call the tests make at once.
    struct fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 1024);
    fuse_loop_cfg_set_idle_threads(loop, 16);
    int rc = fuse_loop_mt(fs, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}
