// nodeserver: serves a tree of nodes to nodepeek and other clients of the framework.
#include "client/SetupSystem.h"

using namespace norvex;

int main(int, char **)
{
   CompleteSetupSystem css;
   return 0;
}
