// The server application that the service frame runs: go() is one whole server run, from settling the
// configuration to the ordered shutdown. Its result ends the process (45 asks the frame for another pass).
#pragma once

class stdServiceBase;

class qv_diri2_service {
public:
    int go(stdServiceBase &service);
};
