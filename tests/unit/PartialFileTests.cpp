// A file written under a temporary name beside its target: the target's name appears only with
// the complete file, never replaces a file that came to exist meanwhile, and nothing stays behind
// when the writing is abandoned.
#include "TestFiles.h"
#include "util/PartialFile.h"

#include <gtest/gtest.h>

using namespace vantorel;

using namespace TestEngine;

namespace
{
    /** Hidden ones too. */
    int filesIn (const juce::File& directory)
    {
        return (int) directory.findChildFiles (juce::File::findFiles, false).size();
    }
}

TEST (PartialFile, TheTargetAppearsOnlyWhenCompleteAndHoldsWhatWasWritten)
{
    TempDirectory directory;
    const auto target = directory.file ("take.wav");
    PartialFile partial (target);
    EXPECT_EQ (partial.getFile().getParentDirectory(), directory.dir) << "beside the target: the rename stays on one file system";
    ASSERT_TRUE (partial.getFile().replaceWithText ("everything"));
    EXPECT_FALSE (target.exists());

    ASSERT_TRUE (partial.complete().wasOk());
    EXPECT_EQ (target.loadFileAsString(), "everything");
    EXPECT_FALSE (partial.getFile().exists());
    EXPECT_EQ (filesIn (directory.dir), 1);
}

TEST (PartialFile, AbandonedWritingLeavesNothing)
{
    TempDirectory directory;
    {
        PartialFile partial (directory.file ("take.wav"));
        ASSERT_TRUE (partial.getFile().replaceWithText ("half"));
    }
    EXPECT_EQ (filesIn (directory.dir), 0);
}

TEST (PartialFile, ATargetThatCameToExistMeanwhileIsNeverReplaced)
{
    TempDirectory directory;
    const auto target = directory.file ("take.wav");
    {
        PartialFile partial (target);
        ASSERT_TRUE (partial.getFile().replaceWithText ("rendered"));
        ASSERT_TRUE (target.replaceWithText ("someone else's"));
        EXPECT_EQ (partial.complete().getErrorMessage(), "Could not create file for writing");
    }
    EXPECT_EQ (target.loadFileAsString(), "someone else's");
    EXPECT_EQ (filesIn (directory.dir), 1);
}
