// guarded_text: a text that one thread rewrites while others copy it is
// copied whole, the old text or the new one, never a mixture of the two.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/relaxed.h"

namespace {

TEST(guarded_text, copies_are_never_a_mixture_of_two_writes)
{
    // Two texts of the field's whole width that differ in every character,
    // so that a copy taken during a write shows it.
    const std::string a(19, 'a'), b(19, 'b');
    guarded_text<20> text;
    text.set(a.c_str());
    std::atomic<bool> done{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        for (long i = 0; !done; i++) {
            text.set(i % 2 ? a.c_str() : b.c_str());
            writes = i + 1;
        }
    });
    std::vector<std::string> mixed;
    long copies = 0;
    // Copies go on until many writes went on beside them.
    while (copies < 300000 || writes < 100000) {
        char out[20];
        text.get(out, sizeof(out));
        copies++;
        if (out != a && out != b && mixed.size() < 5)
            mixed.push_back(out);
    }
    done = true;
    writer.join();
    EXPECT_TRUE(mixed.empty()) << "a copy read \"" << mixed.front() << "\" among " << copies;
}

TEST(guarded_text, set_cuts_to_the_width_and_get_to_the_buffer)
{
    guarded_text<8> text;
    text.set("0123456789");
    char out[8];
    text.get(out, sizeof(out));
    EXPECT_STREQ(out, "0123456");
    char small[4];
    text.get(small, sizeof(small));
    EXPECT_STREQ(small, "012");
    text.set(nullptr);
    text.get(out, sizeof(out));
    EXPECT_STREQ(out, "");
}

}  // namespace
