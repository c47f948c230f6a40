// The single-copy settings that start-up derives from MPI_2BCOPY and
// MPI_P2PCNTL: the threshold the collectives use and the size from which a
// point-to-point send goes by reference.
#include "qvmp/req/engine.h"
#include "qvmp/shm/mailbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct EnvCase {
    const char *name;
    const char *twocopy;  // MPI_2BCOPY, null unset
    const char *p2pcntl;  // MPI_P2PCNTL, null unset
    int shared;           // the ranks share processors
    int p2p;
    long threshold;
    long sendmin;
};

class P2PSettings : public ::testing::TestWithParam<EnvCase> {
protected:
    void SetUp() override {
        saved = qvmp_shmset;
        keep("MPI_2BCOPY", twocopy_saved, had_twocopy);
        keep("MPI_P2PCNTL", p2pcntl_saved, had_p2pcntl);
    }
    void TearDown() override {
        qvmp_shmset = saved;
        restore("MPI_2BCOPY", twocopy_saved, had_twocopy);
        restore("MPI_P2PCNTL", p2pcntl_saved, had_p2pcntl);
    }
    static void keep(const char *name, std::string &value, bool &had) {
        const char *v = std::getenv(name);
        had = v != nullptr;
        if (v) value = v;
    }
    static void restore(const char *name, const std::string &value, bool had) {
        if (had) setenv(name, value.c_str(), 1);
        else unsetenv(name);
    }
    static void put(const char *name, const char *value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    qvmp_shm_settings saved;
    std::string twocopy_saved, p2pcntl_saved;
    bool had_twocopy = false, had_p2pcntl = false;
};

TEST_P(P2PSettings, StartUpValues) {
    const EnvCase &c = GetParam();
    put("MPI_2BCOPY", c.twocopy);
    put("MPI_P2PCNTL", c.p2pcntl);
    qvmp_shmset = qvmp_shm_settings{};
    qvmp_engine_settings(4, c.shared);
    EXPECT_EQ(qvmp_shmset.p2p, c.p2p);
    EXPECT_EQ(qvmp_shmset.p2p_threshold, c.threshold);
    EXPECT_EQ(qvmp_shmset.shared_cores, c.shared);
    if (c.p2p) {
        EXPECT_EQ(qvmp_shmset.p2p_sendmin, c.sendmin);
    }
}

// Without the variable the copy road chooser decides per send (sendmin -1);
// MPI_P2PCNTL sets both, never below 4096, whether the ranks share
// processors or not.
INSTANTIATE_TEST_SUITE_P(
    Table, P2PSettings,
    ::testing::Values(EnvCase{"defaults", nullptr, nullptr, 0, 1, 4096, -1},
                      EnvCase{"defaults_shared", nullptr, nullptr, 1, 1, 4096, -1},
                      EnvCase{"p2pcntl_small", nullptr, "2000", 0, 1, 4096, 4096},
                      EnvCase{"p2pcntl_9000", nullptr, "9000", 0, 1, 9000, 9000},
                      EnvCase{"p2pcntl_shared", nullptr, "9000", 1, 1, 9000, 9000},
                      EnvCase{"p2pcntl_large", nullptr, "1048576", 0, 1, 1048576, 1048576},
                      EnvCase{"two_copies", "1", "9000", 0, 0, 4096, 0}),
    [](const ::testing::TestParamInfo<EnvCase> &i) { return std::string(i.param.name); });

} // namespace
