// A network namespace of the test's own, a program running inside it, and
// frames injected on its loopback interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/builders.h"

namespace dbtrawl::test {

// Why the live tests cannot run here, or empty when they can.
std::string live_test_obstacle();

class NetNs {
  public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;
    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    // Sends the frames out of the namespace's loopback interface (or
    // another of its interfaces).
    bool inject(const std::vector<ByteVec>& frames, const std::string& interface = "lo") const;
    // Two Ethernet interfaces joined as a pair (veth), both up: what is sent
    // out of one arrives on the other.
    bool add_pair(const std::string& one, const std::string& other) const;

  private:
    std::string name_;
    bool ok_ = false;
};

// A program started in the background with its output in files.
class Background {
  public:
    // argv[0] is run inside the namespace; stdout goes to a file.
    Background(const NetNs& ns, const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    std::string out() const;
    std::string err() const;
    // Waits until standard output (standard error) holds the text; false
    // on time-out.
    bool wait_for(const std::string& text, int timeout_ms) const;
    bool wait_for_error(const std::string& text, int timeout_ms) const;
    void signal(int sig) const;
    // Waits for the exit status (128 + signal when killed); -1 on time-out.
    int wait_exit(int timeout_ms);

  private:
    int pid_ = -1;
    std::string dir_;
};

// The live tests' fixture: a namespace of the test's own, or the test
// skipped with the reason it cannot run here.
class InNetNsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = live_test_obstacle();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<NetNs>();
        ASSERT_TRUE(ns_->ok()) << "could not create network namespace " << ns_->name();
    }
    std::unique_ptr<NetNs> ns_;
};

} // namespace dbtrawl::test
