// Entry point of qv_serv: hands the command line to the dispatcher with the server's service entry.
// Nothing may start a thread before commandDispatch has blocked the service signals.
#include "config/config.h"
#include "listeners/protocolHandOvers.h"
#include "service/qv_diri2_service.h"
#include "service/serviceMain.h"
#include "service/stdService.h"

int main(int argc, char **argv) {
    installProtocolHandOvers();
    serviceArgList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    serviceArgList programPath;
    if (argc > 0 && argv[0])
        programPath.emplace_back(argv[0]);
    return commandDispatch(args, programPath, &runService<qv_diri2_service, config>);
}
