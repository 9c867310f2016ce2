// action-api: the action-log HTTP service.
#include "cmd/action/api/api.h"

int main(int argc, char** argv) { return api::Run(argc, argv); }
