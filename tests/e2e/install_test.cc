// Installing: cmake --install into a temporary DESTDIR, and the Debian
// package built, installed with apt-get and removed again.
#include <unistd.h>

#include "support/builders.h"
#include "support/protocol.h"

namespace dbtrawl::test {
namespace {

const std::string kBuild = DBTRAWL_BUILD_DIR;

// Every file and link below root, one a line, sorted; directories left out.
std::string files_below(const std::string& root) {
    return run_command("cd " + root + " && find . ! -type d | sort").out;
}

TEST(InstallTest, InstallsTheProgramsTheKeyLogLibraryTheManualPageAndTheReadme) {
    const std::string dir = temp_dir();
    RunResult r =
        run_command("DESTDIR=" + dir + " cmake --install " + kBuild + " --prefix /usr/local");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(files_below(dir), "./usr/local/bin/dbtrawl\n"
                                "./usr/local/bin/dbtrawl-read\n"
                                "./usr/local/lib/dbtrawl/libdbtrawl-keylog.so\n"
                                "./usr/local/share/doc/dbtrawl/README.md\n"
                                "./usr/local/share/man/man1/dbtrawl-read.1.gz\n"
                                "./usr/local/share/man/man1/dbtrawl.1.gz\n");
    const std::string man = dir + "/usr/local/share/man/man1/";
    EXPECT_EQ(run_command("readlink " + man + "dbtrawl-read.1.gz").out, "dbtrawl.1.gz\n");
    EXPECT_EQ(run_command("zcat " + man +
                          "dbtrawl-read.1.gz | cmp - " DBTRAWL_SOURCE_DIR "/doc/dbtrawl.1")
                  .status,
              0);
    r = run_command(dir + "/usr/local/bin/dbtrawl-read --version");
    EXPECT_EQ(r.out.rfind("dbtrawl-read version " DBTRAWL_VERSION "\n", 0), 0u) << r.out;
    run_command("rm -rf " + dir);
}

// The package of the plain build (a sanitized build's programs would need
// the sanitizers' libraries), installed as a user installs it, then purged:
// nothing of it may stay behind.
TEST(InstallTest, DebianPackageInstallsAndGoesAway) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the package is made from the plain build";
#endif
    if (run_command("command -v dpkg-deb && command -v dpkg-shlibdeps").status != 0)
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps (dpkg-dev) is missing: no package is built";
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (run_command("dpkg-query -W -f='${Status}' dbtrawl 2>/dev/null | grep -q 'ok installed'")
            .status == 0)
        GTEST_SKIP() << "a dbtrawl package is installed here already; it is left alone";
    const std::string dir = temp_dir();
    RunResult r = run_command("cpack -G DEB --config " + kBuild + "/CPackConfig.cmake -B " + dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string deb = run_command("ls " + dir + "/dbtrawl_*.deb").out;
    ASSERT_FALSE(deb.empty()) << r.out;
    const std::string pkg = deb.substr(0, deb.find('\n'));

    // Its dependencies are those dpkg-shlibdeps found: libpcap among them.
    const std::string depends = run_command("dpkg-deb -f " + pkg + " Depends").out;
    EXPECT_NE(depends.find("libpcap0.8"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libprometheus-cpp-pull"), std::string::npos) << depends;
    EXPECT_EQ(run_command("dpkg-deb -c " + pkg + " | awk '{print $6}' | sort").out,
              "./usr/\n./usr/bin/\n./usr/bin/dbtrawl\n./usr/bin/dbtrawl-read\n./usr/lib/\n"
              "./usr/lib/dbtrawl/\n./usr/lib/dbtrawl/libdbtrawl-keylog.so\n./usr/share/\n"
              "./usr/share/doc/\n./usr/share/doc/dbtrawl/\n./usr/share/doc/dbtrawl/README.md\n"
              "./usr/share/man/\n./usr/share/man/man1/\n./usr/share/man/man1/dbtrawl-read.1.gz\n"
              "./usr/share/man/man1/dbtrawl.1.gz\n");

    const std::string apt =
        "DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q ";
    r = run_command(apt + "install " + pkg);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string owned = run_command("dpkg -L dbtrawl").out;
    r = run_command("/usr/bin/dbtrawl --version");
    EXPECT_EQ(r.out.rfind("dbtrawl version " DBTRAWL_VERSION "\n", 0), 0u) << r.out;
    // No file capability was set: capturing stays root's.
    EXPECT_EQ(run_command("python3 -c \"import os, sys; sys.exit('security.capability' in "
                          "os.listxattr('/usr/bin/dbtrawl'))\"")
                  .status,
              0);

    r = run_command(apt + "purge dbtrawl");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(run_command("dpkg-query -W dbtrawl 2>/dev/null | grep -q .").status, 0);
    std::string left;
    for (const char* path :
         {"/usr/bin/dbtrawl", "/usr/bin/dbtrawl-read", "/usr/lib/dbtrawl/libdbtrawl-keylog.so",
          "/usr/share/doc/dbtrawl", "/usr/share/man/man1/dbtrawl.1.gz",
          "/usr/share/man/man1/dbtrawl-read.1.gz"}) {
        EXPECT_NE(owned.find(std::string(path) + "\n"), std::string::npos) << path << owned;
        if (access(path, F_OK) == 0 || run_command(std::string("test -L ") + path).status == 0)
            left += std::string(path) + "\n";
    }
    EXPECT_EQ(left, "") << "left behind after the package's removal";
    run_command("rm -rf " + dir);
}

} // namespace
} // namespace dbtrawl::test
