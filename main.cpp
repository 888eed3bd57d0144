// The Hedra server: its start-up, service and write-back are app/'s
// (app/server_start.h), on the host this program was built for.
#include "app/server_start.h"

int main(int argc, char** argv) { return run_server(host_platform(), argc, argv); }
