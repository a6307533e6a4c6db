# Entering a program that has no C library of its own, and taking back its main's result.

    .text

# quern_enter_program(words rdi, count rsi, entry rdx, continuation rcx)
# The words become the initial stack: rsp points at the first (argc) on a 16-byte boundary,
# as at a process start. The frames above are abandoned; nothing returns to them.
    .globl  quern_enter_program
    .hidden quern_enter_program
    .type   quern_enter_program, @function
quern_enter_program:
    movq    %rdx, %rax              # entry, kept while rdx is rebuilt below
    movq    %rcx, %r8               # continuation, kept while rcx counts the copy
    leaq    (,%rsi,8), %r9          # bytes that the words take
    subq    %r9, %rsp               # room for them below the current frame
    andq    $-16, %rsp              # argc on a 16-byte boundary
    movq    %rsi, %rcx              # words to copy
    movq    %rdi, %rsi              # from the caller's array
    movq    %rsp, %rdi              # to the new initial stack
    cld                             # copy upwards
    rep movsq                       # the initial stack is in place
    movq    %r8, %rdx               # the continuation, where the process start puts it
    xorl    %ebp, %ebp              # no frame above the entry routine
    jmp     *%rax                   # into the program
    .size   quern_enter_program, .-quern_enter_program

# Reached by the entry routine's return with main's result in eax; the stack is whatever the
# routine left, so realign it before calling C.
    .globl  quern_main_returned
    .hidden quern_main_returned
    .type   quern_main_returned, @function
quern_main_returned:
    movl    %eax, %edi              # main's result is the exit status
    andq    $-16, %rsp              # a call needs a 16-byte boundary
    call    exit@PLT                # ends the process
    ud2                             # it does not return
    .size   quern_main_returned, .-quern_main_returned

    .section .note.GNU-stack,"",@progbits
