/*
 * Pixel work of the stand-in that a race detector need not watch: bytes of
 * pictures that only the stand-in's own threads write, each picture whole
 * before it is handed on under a lock. Built with ThreadSanitizer, every byte
 * of every picture would otherwise be checked on every copy, and the camera
 * would fall far behind its frame rate when several sanitized programs share
 * a small machine. Product code never uses this.
 */
#ifndef TAMZU_PLATFORM_UNWATCHED_H
#define TAMZU_PLATFORM_UNWATCHED_H

#if defined(__SANITIZE_THREAD__)
#define TAMZU_PLATFORM_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMZU_PLATFORM_RACE_DETECTOR 1
#endif
#endif

#ifdef TAMZU_PLATFORM_RACE_DETECTOR
extern "C" {
void AnnotateIgnoreReadsBegin(const char *file, int line);
void AnnotateIgnoreReadsEnd(const char *file, int line);
void AnnotateIgnoreWritesBegin(const char *file, int line);
void AnnotateIgnoreWritesEnd(const char *file, int line);
}
#endif

namespace imp_host {

// While one lives, the calling thread's memory accesses are not watched.
class unwatched {
public:
#ifdef TAMZU_PLATFORM_RACE_DETECTOR
    unwatched()
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~unwatched()
    {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    unwatched() {}
#endif
    unwatched(const unwatched &) = delete;
    unwatched &operator=(const unwatched &) = delete;
};

} // namespace imp_host

#endif
