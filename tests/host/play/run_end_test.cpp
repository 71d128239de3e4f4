// zelko-host's play and capture run in the test's process, where the kernel stand-in's end-of-run
// check can be made to find something: a run that fails at that last check still writes what it
// had, over an earlier file and into folders made for it, and says so, as the same run passing does.
#include <gtest/gtest.h>

#include <sim/kernel_sim.h>

#include "host/commands.h"
#include "host/wav/wav_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace
{

bool g_LeaveState = false;

std::string LeftState()
{
    return g_LeaveState ? "state the test says the run left behind" : "";
}

const bool registered = (sim::RegisterComponent("host run end test", nullptr, &LeftState), true);

class RunEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Folder = std::filesystem::temp_directory_path() / ("host_run_end_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_Folder);
    }
    void TearDown() override
    {
        g_LeaveState = false;
        std::filesystem::remove_all(m_Folder);
    }
    std::filesystem::path m_Folder;
};

TEST_F(RunEnd, ARunWritesWhatItHadWhetherItPassesItsLastCheckOrNot)
{
    const struct
    {
        const char *name;
        int (*run)(const host::Options &);
    } commands[] = {{"play", host::RunPlay}, {"capture", host::RunCapture}};
    for (const auto &[name, run] : commands)
        for (const bool leave : {true, false})
        {
            SCOPED_TRACE(std::string(name) + (leave ? ", state left behind" : ""));
            host::Options options;
            options.examples = ZELKO_EXAMPLES;
            options.output = m_Folder / "new" / "deeper" / "out.wav";
            std::filesystem::create_directories(options.output.parent_path());
            std::ofstream(options.output) << "earlier";

            g_LeaveState = leave;
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(run(options), leave ? 1 : 0);
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, leave ? "zelko-host: " + std::string(name) +
                                       " --device uac1: the run left kernel state behind\n"
                                 : "");
            EXPECT_NE(out.find("\nwrote      " + options.output.string() + "\n"), std::string::npos) << out;
            std::string error;
            wav::Reader written;
            ASSERT_TRUE(written.Open(options.output, &error)) << error;
            EXPECT_GT(written.Frames(), 0u);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(options.output.parent_path()), {}), 1)
                << "no temporary file left beside it";
            std::filesystem::remove_all(m_Folder / "new");
        }
}

} // namespace
