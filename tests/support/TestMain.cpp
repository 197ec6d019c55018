// Every suite runs inside a process set-up, as a program of the framework does.
#include <gtest/gtest.h>

#include "norvex/system/SetupSystem.h"

int main(int argc, char ** argv)
{
   norvex::CompleteSetupSystem css;
   testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}
