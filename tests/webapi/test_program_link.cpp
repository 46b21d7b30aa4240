// The programs as they go to the unit: no RUNPATH or RPATH that names a
// directory of the build machine, and each link variant of webapi loads the
// shared libraries that it promises, no more. Reads the dynamic section of
// the built files itself, so it runs for the cross build under qemu too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads each built program whole into memory, finds the dynamic section through the ELF section
// headers, and collects the library names and search paths listed there. read_dynamic hands the
// bytes to elf_reader, whose read() returns an elf_dynamic; both tests walk kPrograms and compare
// that result with what the row says. On a failure error holds the reason and the lists stay
// empty, which would look like a program without search paths, so the tests assert ok before they
// use the lists.
struct elf_dynamic {
    bool ok = false;
    std::string error;
    std::vector<std::string> needed;
    std::vector<std::string> search_paths;  // DT_RPATH and DT_RUNPATH
};

enum {
    SHT_DYNAMIC_ = 6,
    DT_NULL_ = 0,
    DT_NEEDED_ = 1,
    DT_RPATH_ = 15,
    DT_RUNPATH_ = 29,
};

class elf_reader {
public:
    explicit elf_reader(std::vector<unsigned char> bytes) : b_(std::move(bytes)) {}

    elf_dynamic read()
    {
        elf_dynamic d;
        // 64 bytes is the size of the 64-bit ELF header, so the header fields read below lie
        // inside the buffer for both widths.
        if (b_.size() < 64 || memcmp(b_.data(), "\x7f" "ELF", 4) != 0)
            return fail(d, "not an ELF file");
        // Both flags must be set before the first get(): wide_ picks field offsets and sizes,
        // little_ the byte order.
        wide_ = b_[4] == 2;
        little_ = b_[5] == 1;
        uint64_t shoff = wide_ ? get(0x28, 8) : get(0x20, 4);
        uint64_t shentsize = get(wide_ ? 0x3a : 0x2e, 2);
        uint64_t shnum = get(wide_ ? 0x3c : 0x30, 2);
        for (uint64_t i = 0; i < shnum && in_range(shoff + i * shentsize, shentsize); i++) {
            uint64_t sh = shoff + i * shentsize;
            if (get(sh + 4, 4) != SHT_DYNAMIC_)
                continue;
            uint64_t link = get(sh + (wide_ ? 0x28 : 0x18), 4);
            if (link >= shnum || !in_range(shoff + link * shentsize, shentsize))
                return fail(d, "dynamic section without its string table");
            uint64_t strtab = section_offset(shoff + link * shentsize);
            return read_entries(d, section_offset(sh), get(sh + (wide_ ? 0x20 : 0x14), wide_ ? 8 : 4), strtab);
        }
        return fail(d, "no dynamic section");
    }

private:
    std::vector<unsigned char> b_;
    bool wide_ = false;
    bool little_ = true;

    static elf_dynamic& fail(elf_dynamic& d, const char* why)
    {
        d.error = why;
        return d;
    }

    // Subtracts instead of adding at + n, which could wrap around for a huge value from the file
    // and pass.
    bool in_range(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }

    // Builds the number from its most significant byte down: little-endian bytes 06 00 00 00 are
    // read at k = 3, 2, 1, 0 and give 6. A range outside the file gives 0.
    uint64_t get(uint64_t at, int n) const
    {
        if (!in_range(at, (uint64_t)n))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            int k = little_ ? n - 1 - i : i;
            v = (v << 8) | b_[at + k];
        }
        return v;
    }

    uint64_t section_offset(uint64_t sh) const { return wide_ ? get(sh + 0x18, 8) : get(sh + 0x10, 4); }

    std::string string_at(uint64_t strtab, uint64_t at) const
    {
        std::string s;
        for (uint64_t p = strtab + at; p < b_.size() && b_[p]; p++)
            s += (char)b_[p];
        return s;
    }

    elf_dynamic& read_entries(elf_dynamic& d, uint64_t at, uint64_t size, uint64_t strtab)
    {
        int word = wide_ ? 8 : 4;
        // Needed although get() checks its range too: its 0 would read as DT_NULL_, and a cut-off
        // section would pass for one that ended normally.
        if (!in_range(at, size))
            return fail(d, "dynamic section out of the file");
        // An entry is a tag and a value of one word each, 16 bytes in a 64-bit file and 8 in a
        // 32-bit one; a shorter rest at the end is ignored.
        for (uint64_t e = at; e + 2 * word <= at + size; e += 2 * word) {
            uint64_t tag = get(e, word), value = get(e + word, word);
            if (tag == DT_NULL_)
                break;
            if (tag == DT_NEEDED_)
                d.needed.push_back(string_at(strtab, value));
            else if (tag == DT_RPATH_ || tag == DT_RUNPATH_)
                d.search_paths.push_back(string_at(strtab, value));
        }
        d.ok = true;
        return d;
    }
};

// A path that can't be opened yields no bytes, so it comes back as "not an ELF file".
elf_dynamic read_dynamic(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return elf_reader(std::move(bytes)).read();
}

// Compares the start of the name, so "libc.so" finds libc.so.6 whatever the version, but not
// libcjson.so.
bool needs(const elf_dynamic& d, const char* library)
{
    for (const std::string& n : d.needed)
        if (n.compare(0, strlen(library), library) == 0)
            return true;
    return false;
}

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

struct program {
    const char* path;
    int static_runtime;  // webapi: 1 static C++ runtime and TinyXML, 0 shared; -1 not webapi
};

const program kPrograms[] = {
    {TAMZU_MAIN_PROGRAM, -1},
    {WEBAPI_PROGRAM, WEBAPI_PROGRAM_STATIC},
#ifdef WEBAPI_STATIC_PROGRAM
    {WEBAPI_STATIC_PROGRAM, WEBAPI_STATIC_PROGRAM_STATIC},
#endif
    {WEBAPI_SHARED_PROGRAM, WEBAPI_SHARED_PROGRAM_STATIC},
};

TEST(program_link, no_search_path_of_the_build_machine)
{
    for (const program& p : kPrograms) {
        SCOPED_TRACE(p.path);
        elf_dynamic d = read_dynamic(p.path);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_TRUE(d.search_paths.empty()) << joined(d.search_paths);
        EXPECT_TRUE(needs(d, "libc.so")) << joined(d.needed);  // the reader found the real entries
    }
}

TEST(program_link, webapi_loads_what_its_variant_promises)
{
    for (const program& p : kPrograms) {
        if (p.static_runtime < 0)
            continue;
        SCOPED_TRACE(p.path);
        elf_dynamic d = read_dynamic(p.path);
        ASSERT_TRUE(d.ok) << d.error;
        bool shared = p.static_runtime == 0;
        // Checked in both directions: a shared build has to list the library and a static one must
        // not.
        EXPECT_EQ(needs(d, "libstdc++.so"), shared) << joined(d.needed);
        EXPECT_EQ(needs(d, "libtinyxml.so"), shared) << joined(d.needed);
        EXPECT_TRUE(needs(d, "libcjson.so")) << joined(d.needed);
        // Only what a request uses: nothing of the daemon's media libraries.
        for (const char* unused : {"libx264", "libjpeg"})
            EXPECT_FALSE(needs(d, unused)) << unused << " in " << joined(d.needed);
    }
}

}  // namespace
