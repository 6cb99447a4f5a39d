// The flavour generator refuses front-end folders it cannot embed, in
// bounded time and with a message that says why.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "files.hpp"

namespace dh::context {
namespace {

struct Outcome {
    int status;
    std::string output;
};

// Runs the generator on `dist` for a site URL; a run that loops is killed.
Outcome generate(const test::TempDir& dir, const std::string& site_url) {
    test::write_file(dir.file("settings.txt"), "SITE_URL=" + site_url +
                                                   "\nUPDATE_ENDPOINT=https://u.example/l.json\n"
                                                   "UPDATE_PUBKEY=a2V5\nUPDATER_CONFIG=\n"
                                                   "BUNDLE_TYPE=MSI\n");
    std::string command = "timeout 30 " PYTHON " " GEN_FLAVOUR " " + dir.file("settings.txt") +
                          " " + dir.file("dist") + " " ICON " " + dir.file("out.cpp") + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    Outcome run{-1, ""};
    std::array<char, 512> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) run.output.append(buf.data(), n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The real start page template.
const std::string kTemplate = test::read_file(START_PAGE_TEMPLATE);

TEST(Generator, PageAndItsTemplateTogetherFailTheBuild) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("dist"));
    test::write_file(dir.file("dist/index.html.in"), kTemplate);
    test::write_file(dir.file("dist/index.html"), "<!doctype html>");
    Outcome run = generate(dir, "https://play.example");
    EXPECT_EQ(run.status, 1) << run.output;  // 124 would mean it never ended
    EXPECT_NE(run.output.find("both index.html and index.html.in would be embedded as "
                              "/index.html"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.cpp")));
}

TEST(Generator, StartPageMustStayUnder200Bytes) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.file("dist"));
    test::write_file(dir.file("dist/index.html.in"), kTemplate);
    // With CRLF line ends the template is 148 bytes around the quoted root.
    const std::string fits = "https://" + std::string(41, 'a');
    const std::string too_long = fits + "a";
    Outcome ok = generate(dir, fits);
    EXPECT_EQ(ok.status, 0) << ok.output;

    Outcome run = generate(dir, too_long);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("the start page must stay under 200 bytes, but "
                              "DUSKHOLLOW_SITE_URL '" +
                              too_long + "' makes it 200 bytes"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace dh::context
