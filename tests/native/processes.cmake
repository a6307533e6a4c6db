# Process, clone, exec and thread tests: dozemany, idrush, relauncher, inheritee, static, mutexduel, twocounter, napthreads, greetthreads.
