// Environment variables by which a process started with TnProcessCreate finds its parent's
// channel and joins its parent's pipe name space. libquern removes both at start-up.
#pragma once

#define QUERN_PARENT_VAR "QUERN_PARENT"
#define QUERN_INSTANCE_VAR "QUERN_INSTANCE"
