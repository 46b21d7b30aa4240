// Uploads through the real webapi binary: whole files with binary data,
// slices, and the uploads it refuses (which write nothing); plus the
// language texts and the limit file, which read fixed paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bus_peers.h"
#include "support/proc.h"
#include "support/sandbox.h"
#include "webapi/cgi.h"
#include "webapi_e2e_util.h"

namespace {

// Posts multipart bodies to webapi and compares the reply, the files left on disk and the request
// that reached the fake user interface. Most upload tests go through post(), which starts a fresh
// fake_ui, runs the program once and hands back the recorded bus requests, so an empty result
// means that nothing was forwarded. slice() builds the parts for uploads sent in pieces. The tests
// of cgi_lang_doc and cgi_read_limit call the code inside the test process instead, so static
// state there outlives a single call. The fixed paths are shared between tests, so a file left
// behind can be seen by a later one.
const fake_ui_answer kUploadOk = fake_ui_answer::ok(R"({"code":200})");
const std::string kUploadOkOut = head(200) + R"({"code":200})";

std::string all_bytes(size_t n)
{
    // Since 7 and 256 have no common factor, i * 7 % 256 runs through all 256 byte values before
    // it repeats: 0, 7, 14 and so on, with i = 37 giving 3. Shorter data, such as all_bytes(10),
    // holds just the first few of them, beginning with a NUL.
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (char)(i * 7 % 256);
    // The boundary's own dashes and line ends inside the data.
    return s + "\r\n--" + "\r\n\r\n" + std::string(1, '\0') + "--";
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a link left at the path counts as existing even when its
    // target is gone.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One request: checks output and exit status; returns the bus requests.
std::vector<bus_request_record> post(const std::vector<mp_part>& parts, const std::string& out, int status = 0)
{
    // The checks here are EXPECT_ and not ASSERT_, because the ASSERT_ macros of gtest return
    // without a value and cannot stand in a function that returns a vector.
    fake_ui ui;
    EXPECT_TRUE(ui.start());
    ui.answer_default(kUploadOk);
    std::string body = multipart(parts);
    webapi_run r = run_webapi(multipart_env(body), body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    // Refusals go through here as well, so a refused upload must also keep standard error empty.
    EXPECT_EQ(r.err, "");
    return ui.requests();
}

TEST(webapi_upload, whole_file_with_binary_data)
{
    // The eleven bytes all_bytes puts after the pattern make this 70011 bytes. Cutting the part at
    // a NUL, a CR LF or a lone pair of dashes would show in the comparison of the stored file.
    const std::string data = all_bytes(70000);
    auto reqs = post({text_field("dir", "/tmp"), file_field("file", "a.bin", data), text_field("note", "x")}, kUploadOkOut);
    EXPECT_EQ(read_file("/tmp/a.bin"), data);
    ASSERT_EQ(reqs.size(), 1u);
    // The file part turns into resource_path, the path of the stored file, at the place the part
    // had in the body: after dir and before note.
    EXPECT_EQ(reqs[0].body,
              forwarded("/up", "POST", {{"dir", "\"/tmp\""}, {"resource_path", "\"/tmp/a.bin\""}, {"note", "\"x\""}}));
}

TEST(webapi_upload, default_directory_and_replaced_file)
{
    // The old text is longer than the new one, so the file must be shortened as well as
    // overwritten. Writing three bytes over the start would leave "new contents that are longer".
    sandbox_write("/var/b.txt", "old contents that are longer");
    auto reqs = post({file_field("file", "b.txt", "new")}, kUploadOkOut);
    EXPECT_EQ(read_file("/var/b.txt"), "new");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, forwarded("/up", "POST", {{"resource_path", "\"/var/b.txt\""}}));
}

TEST(webapi_upload, link_to_a_directory_below_tmp_is_followed)
{
    // With -n an existing alias is replaced itself; without it a second run would put the new link
    // inside the directory that alias points to.
    ASSERT_EQ(sh("mkdir -p /tmp/real && ln -sfn /tmp/real /tmp/alias"), 0);
    auto reqs = post({text_field("dir", "/tmp/alias"), file_field("file", "l.bin", "L")}, kUploadOkOut);
    EXPECT_EQ(read_file("/tmp/real/l.bin"), "L");
    ASSERT_EQ(reqs.size(), 1u);
    // The forwarded path keeps the spelling the client sent, /tmp/alias, although the bytes landed
    // in /tmp/real.
    EXPECT_EQ(reqs[0].body, forwarded("/up", "POST", {{"dir", "\"/tmp/alias\""}, {"resource_path", "\"/tmp/alias/l.bin\""}}));
}

TEST(webapi_upload, query_parameters_come_first)
{
    fake_ui ui;
    ASSERT_TRUE(ui.start());
    ui.answer_default(kUploadOk);
    std::string body = multipart({file_field("file", "q.bin", "Q")});
    auto env = multipart_env(body);
    env.push_back("QUERY_STRING=t=1&password=secret");
    webapi_run r = run_webapi(env, body);
    EXPECT_EQ(r.out, kUploadOkOut);
    ASSERT_EQ(ui.requests().size(), 1u);
    // The parameter t is forwarded ahead of the parts, while password is missing from the expected
    // body: it must not reach the user interface.
    EXPECT_EQ(ui.requests()[0].body, forwarded("/up", "POST", {{"t", "\"1\""}, {"resource_path", "\"/var/q.bin\""}}));
}

TEST(webapi_upload, two_file_parts_store_the_file_part_twice)
{
    auto reqs = post({file_field("file", "c.bin", "CC"), file_field("other", "d.bin", "DD")}, kUploadOkOut);
    EXPECT_EQ(read_file("/var/c.bin"), "CC");
    EXPECT_FALSE(exists("/var/d.bin"));
    ASSERT_EQ(reqs.size(), 1u);
    // Both file parts yield a resource_path and both name c.bin, the part called "file"; the name
    // and data of the part called "other" are not used.
    EXPECT_EQ(reqs[0].body,
              forwarded("/up", "POST", {{"resource_path", "\"/var/c.bin\""}, {"resource_path", "\"/var/c.bin\""}}));
}

// A cur or all of 0 leaves that field out of the body, which lets a test send all_slice without
// cur_slice.
std::vector<mp_part> slice(const std::string& name, int cur, int all, const std::string& data)
{
    std::vector<mp_part> parts = {text_field("dir", "/tmp")};
    if (cur > 0)
        parts.push_back(text_field("cur_slice", std::to_string(cur)));
    if (all > 0)
        parts.push_back(text_field("all_slice", std::to_string(all)));
    parts.push_back(file_field("file", name, data));
    return parts;
}

TEST(webapi_upload, slices_are_appended_until_the_last)
{
    const std::string s1 = all_bytes(3000), s2 = "second\0slice", s3 = all_bytes(10);
    // Before the last slice the answer is kTryingOut and the user interface hears nothing; the
    // empty request list checks the second half of that.
    EXPECT_TRUE(post(slice("s.bin", 1, 3, s1), kTryingOut).empty());
    EXPECT_EQ(read_file("/tmp/s.bin"), s1);
    EXPECT_TRUE(post(slice("s.bin", 2, 3, s2), kTryingOut).empty());
    auto reqs = post(slice("s.bin", 3, 3, s3), kUploadOkOut);
    // The pieces must join without a gap or an extra byte, although the first and third hold line
    // ends and dashes like those around a boundary.
    EXPECT_EQ(read_file("/tmp/s.bin"), s1 + s2 + s3);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, forwarded("/up", "POST",
                                      {{"dir", "\"/tmp\""}, {"cur_slice", "\"3\""}, {"all_slice", "\"3\""},
                                       {"resource_path", "\"/tmp/s.bin\""}}));
}

TEST(webapi_upload, slice_one_restarts_and_later_slices_append)
{
    // Slice 1 starts the file anew, so an abandoned earlier upload of the same name does not end
    // up in front of the new data.
    sandbox_write("/tmp/r.bin", "LEFTOVER");
    EXPECT_TRUE(post(slice("r.bin", 1, 2, "fresh"), kTryingOut).empty());
    EXPECT_EQ(read_file("/tmp/r.bin"), "fresh");

    // Slice 2 is added to whatever the file holds; no earlier slice 1 is asked for, and "HAD"
    // followed by "+2" is the result.
    sandbox_write("/tmp/p.bin", "HAD");
    EXPECT_TRUE(post(slice("p.bin", 2, 3, "+2"), kTryingOut).empty());
    EXPECT_EQ(read_file("/tmp/p.bin"), "HAD+2");

    // With no file there yet, a later slice creates it.
    EXPECT_TRUE(post(slice("n.bin", 2, 3, "new"), kTryingOut).empty());
    EXPECT_EQ(read_file("/tmp/n.bin"), "new");

    // all_slice without cur_slice: appended, Trying.
    EXPECT_TRUE(post(slice("n.bin", 0, 3, "+"), kTryingOut).empty());
    EXPECT_EQ(read_file("/tmp/n.bin"), "new+");

    // One slice in all completes at once.
    EXPECT_EQ(post(slice("one.bin", 1, 1, "1"), kUploadOkOut).size(), 1u);
    EXPECT_EQ(read_file("/tmp/one.bin"), "1");
}

TEST(webapi_upload, refused_uploads_write_nothing)
{
    ASSERT_EQ(sh("mkdir -p /tmp/in /etc-like && ln -s /etc-like /tmp/out"), 0);
    // These entries occupy names that the rows below upload to: a link, a directory and a FIFO.
    // Opening a FIFO for writing normally waits for a reader, so a program that simply opened it
    // could hang instead of answering.
    ASSERT_EQ(sh("echo keep > /tmp/target && ln -s /tmp/target /tmp/in/evil && mkdir /tmp/in/sub && mkfifo /tmp/in/fifo"),
              0);
    // The directory has 5 + 120 = 125 characters, and "/abcdefg" adds 8. The full path of 133 is
    // over the limit of 127 although the directory alone is below it.
    const std::string long_dir = "/tmp/" + std::string(120, 'd');
    ASSERT_EQ(sh("mkdir -p " + long_dir), 0);
    // The system's own configuration: webapi reads tmsg.ini at every request.
    ASSERT_EQ(sh("mkdir -p /var/etc/deeper && echo '/ui=9801' > /var/etc/tmsg.ini && mkdir -p /run/x && "
                 "ln -s /var/etc /tmp/etc-alias"),
              0);
    // must_not_exist stays empty where the target name exists already or no new file could be
    // named; the checks after the loop cover what those rows might have changed.
    const struct {
        const char* what;
        std::vector<mp_part> parts;
        std::string must_not_exist;
    } rows[] = {
        {"name ..", {text_field("dir", "/tmp/in"), file_field("file", "..", "x")}, ""},
        {"name .", {text_field("dir", "/tmp/in"), file_field("file", ".", "x")}, ""},
        {"name with a slash", {text_field("dir", "/tmp/in"), file_field("file", "a/b", "x")}, "/tmp/in/a"},
        {"name going up", {text_field("dir", "/tmp/in"), file_field("file", "../up", "x")}, "/tmp/up"},
        {"directory outside /var and /tmp", {text_field("dir", "/etc-like"), file_field("file", "o1", "x")},
         "/etc-like/o1"},
        {"root directory", {text_field("dir", "/"), file_field("file", "o2", "x")}, "/o2"},
        {"directory going up", {text_field("dir", "/tmp/../etc-like"), file_field("file", "o3", "x")}, "/etc-like/o3"},
        {"directory reached through a link", {text_field("dir", "/tmp/out"), file_field("file", "o4", "x")},
         "/etc-like/o4"},
        {"/var/run is a link to /run", {text_field("dir", "/var/run"), file_field("file", "o5", "x")}, "/run/o5"},
        {"missing directory", {text_field("dir", "/tmp/nope"), file_field("file", "o6", "x")}, "/tmp/nope"},
        {"directory is a file", {text_field("dir", "/tmp/target"), file_field("file", "o7", "x")}, ""},
        {"empty file part", {text_field("dir", "/tmp/in"), file_field("file", "e1", "")}, "/tmp/in/e1"},
        {"no file part, another part has a file name",
         {text_field("dir", "/tmp/in"), file_field("doc", "e2", "x")}, "/tmp/in/e2"},
        {"path over 127 characters", {text_field("dir", long_dir), file_field("file", "abcdefg", "x")},
         long_dir + "/abcdefg"},
        {"link at the file name", {text_field("dir", "/tmp/in"), file_field("file", "evil", "x")}, ""},
        {"directory at the file name", {text_field("dir", "/tmp/in"), file_field("file", "sub", "x")}, ""},
        {"FIFO at the file name", {text_field("dir", "/tmp/in"), file_field("file", "fifo", "x")}, ""},
        {"/var/etc", {text_field("dir", "/var/etc"), file_field("file", "language", "x")}, "/var/etc/language"},
        {"below /var/etc", {text_field("dir", "/var/etc/deeper"), file_field("file", "o9", "x")},
         "/var/etc/deeper/o9"},
        {"/var/etc spelled otherwise", {text_field("dir", "/var//etc/"), file_field("file", "o10", "x")},
         "/var/etc/o10"},
        {"/var/etc through a link", {text_field("dir", "/tmp/etc-alias"), file_field("file", "o11", "x")},
         "/var/etc/o11"},
        {"below /var/run", {text_field("dir", "/var/run/x"), file_field("file", "o12", "x")}, "/run/x/o12"},
        {"NUL byte in the file name", {text_field("dir", "/tmp/in"), file_field("file", std::string("a\0b", 3), "x")},
         "/tmp/in/a"},
        {"NUL byte in another part's file name",
         {text_field("dir", "/tmp/in"), file_field("doc", std::string("c\0", 2), "y"), file_field("file", "ok", "x")},
         "/tmp/in/ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The answer is the same for each reason of refusal, and no request may reach the user
        // interface.
        EXPECT_TRUE(post(row.parts, kInternalErrorOut).empty());
        if (!row.must_not_exist.empty()) {
            EXPECT_FALSE(exists(row.must_not_exist));
        }
    }
    // Writing through the link /tmp/in/evil would have changed this file.
    EXPECT_EQ(read_file("/tmp/target"), "keep\n");
    EXPECT_EQ(read_file("/var/etc/tmsg.ini"), "/ui=9801\n");
    // A tmsg.ini upload refused: the file webapi reads at every request stays.
    EXPECT_TRUE(post({text_field("dir", "/var/etc"), file_field("file", "tmsg.ini", "/ui=1\n")}, kInternalErrorOut).empty());
    EXPECT_EQ(read_file("/var/etc/tmsg.ini"), "/ui=9801\n");
    // tmsg.ini is read at every request, so it must not stay behind for the tests that follow.
    sh("rm -rf /var/etc/deeper /var/etc/tmsg.ini /tmp/etc-alias /run/x");
    EXPECT_EQ(sh("test -z \"$(ls -A /etc-like)\""), 0);
    // The listing is sorted, and tr turns its line ends into blanks, hence the blank after "sub".
    // A stray file left by a refused upload would appear here, unless its name began with a dot.
    EXPECT_EQ(sh("test \"$(ls /tmp/in | tr '\\n' ' ')\" = 'evil fifo sub '"), 0);
    // A slice refused the same way.
    EXPECT_TRUE(post({text_field("dir", "/etc-like"), text_field("cur_slice", "1"), text_field("all_slice", "2"),
                      file_field("file", "o8", "x")},
                     kInternalErrorOut)
                    .empty());
    EXPECT_FALSE(exists("/etc-like/o8"));
    sh("rm -rf /etc-like");
}

TEST(webapi_upload, failed_write_is_a_failed_upload)
{
    // The file system holds 64 KiB and the upload has 256 KiB, so the write runs out of space
    // instead of being refused by a path check.
    ASSERT_EQ(sh("mkdir -p /tmp/full && mount -t tmpfs -o size=64k tmpfs /tmp/full"), 0);
    const std::string big(256 * 1024, 'B');
    EXPECT_TRUE(post({text_field("dir", "/tmp/full"), file_field("file", "w.bin", big)}, kInternalErrorOut).empty());
    EXPECT_EQ(read_file("/tmp/full/w.bin"), "");

    // A slice that does not fit leaves the slices before it as they were.
    EXPECT_TRUE(post({text_field("dir", "/tmp/full"), text_field("cur_slice", "1"), text_field("all_slice", "2"),
                      file_field("file", "v.bin", "first")},
                     kTryingOut)
                    .empty());
    EXPECT_TRUE(post({text_field("dir", "/tmp/full"), text_field("cur_slice", "2"), text_field("all_slice", "2"),
                      file_field("file", "v.bin", big)},
                     kInternalErrorOut)
                    .empty());
    // The five bytes of slice 1 must be what remains: part of slice 2 left at the end would spoil
    // the file for a repeated attempt.
    EXPECT_EQ(read_file("/tmp/full/v.bin"), "first");
    sh("umount /tmp/full");
}

TEST(cgi_lang_doc, texts_by_key_and_language)
{
    // The three cases differ on purpose: login has an empty FR element, and logout has no DE
    // element.
    sandbox_write("/tamzu/httpd/http.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<login><EN>Login</EN><DE>Anmelden</DE><FR/></login>\n"
                  "<logout><EN>Logout</EN></logout>\n");
    // Without a language file the language is EN. The constructor reads the files, so each block
    // below makes its own cgi_lang_doc to see the new contents.
    unlink("/var/etc/language");
    {
        cgi_lang_doc doc;
        EXPECT_STREQ(doc.language(), "EN");
        EXPECT_STREQ(doc.text("login"), "Login");
        EXPECT_STREQ(doc.text("logout"), "Logout");
        EXPECT_STREQ(doc.text("missing"), "N/A");
        EXPECT_STREQ(doc.text(std::string(200, 'k').c_str()), "N/A");
    }
    // Just the first word counts; the second line must not become part of the language.
    sandbox_write("/var/etc/language", "DE\nignored");
    {
        cgi_lang_doc doc;
        EXPECT_STREQ(doc.language(), "DE");
        EXPECT_STREQ(doc.text("login"), "Anmelden");
        // A text missing in the chosen language gives "N/A" and does not fall back to EN.
        EXPECT_STREQ(doc.text("logout"), "N/A");
    }
    sandbox_write("/var/etc/language", "FR");
    {
        cgi_lang_doc doc;
        EXPECT_STREQ(doc.text("login"), "N/A");  // an element without a child
    }
    sandbox_write("/var/etc/language", std::string(40, 'L'));
    {
        cgi_lang_doc doc;
        EXPECT_EQ(std::string(doc.language()), std::string(CGI_LANG_MAX, 'L'));
    }
    // Without the XML file the object can still be used, and a lookup finds nothing.
    unlink("/tamzu/httpd/http.xml");
    sandbox_write("/var/etc/language", "DE");
    {
        cgi_lang_doc doc;
        EXPECT_STREQ(doc.text("login"), "N/A");
    }
}

TEST(cgi_read_limit, read_once_and_kept)
{
    // The value is kept in a static variable, so this test needs to make the first call of
    // cgi_read_limit in its process. The second file shows that later changes are not picked up.
    sandbox_write("/tamzu/etc/limit", "42\n");
    EXPECT_EQ(cgi_read_limit(), 42);
    sandbox_write("/tamzu/etc/limit", "7\n");
    EXPECT_EQ(cgi_read_limit(), 42);
}

}  // namespace
