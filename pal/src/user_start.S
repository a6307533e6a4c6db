# Entry routine of the programs that run on the platform layer alone. The platform layer jumps
# here with the initial stack below and the continuation address in rdx; main's result goes back
# to that continuation as a function result. Nothing here exits the process itself.
#
#   rsp + 16 + 8*argc  ->  envp[0] ... NULL    environment pointers, ended by a null
#   rsp +  8 + 8*argc  ->  NULL                 end of argv
#   rsp +  8           ->  argv[0] ... argv[argc-1]
#   rsp                ->  argc                 one 64-bit word
#   rdx                =   continuation address

    .text
    .globl  _start
    .type   _start, @function
_start:
    xorl    %ebp, %ebp              # no caller frame: this is the outermost one
    movq    %rdx, %r8               # keep the continuation; rdx carries envp to main
    popq    %rdi                    # argc; rsp now points at argv[0]
    movq    %rsp, %rsi              # argv
    leaq    8(%rsi,%rdi,8), %rdx    # envp = argv + argc + 1, past the null that ends argv
    andq    $-16, %rsp              # down to a 16-byte boundary
    subq    $8, %rsp                # so that the push below leaves one again
    pushq   %r8                     # the continuation, where the final ret finds it
    call    main                    # main(argc, argv, envp): edi is argc's low 32 bits
    ret                             # to the continuation, main's result still in eax
    .size   _start, .-_start

    .section .note.GNU-stack,"",@progbits
