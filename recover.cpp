// hedra-recover: writes the files of a kept disk, left by a server that did
// not finish, back into the current directory (app/recover_start.h), on the
// host this program was built for.
#include "app/recover_start.h"

int main(int argc, char** argv) { return run_recover(host_platform(), argc, argv); }
