#pragma once
/*
 * The test controls of libp11shim.so, exported next to C_GetFunctionList. Tests in the same
 * process reach them through dlsym on the module the binding loaded; a running agent is driven
 * through the same commands on the Unix socket named by P11SHIM_CONTROL (p11shimctl).
 *
 * Commands (NAME: the token label or the real serial number of a slot, in double quotes when it
 * has blanks; unplug, plug, lock and unlock also take it unquoted as the rest of the line):
 *   unplug NAME | plug NAME            pull the token out, put it back (a slot event each)
 *   manufacturer NAME TEXT             rewrite the manufacturer ID of the token information
 *   serial NAME TEXT                   rewrite the serial number
 *   vendor NAME ATTRIBUTE              serve the container attribute ATTRIBUTE (0: none)
 *   lock NAME | unlock NAME            the user PIN answers CKR_PIN_LOCKED / is usable again
 *   tries NAME N                       N wrong user PINs in a row lock it (0: never)
 *   pull NAME FUNCTION                 the next call of FUNCTION on the token pulls it out
 *   fail FUNCTION CODE                 the next call of FUNCTION answers CODE (0 disarms)
 *   wait blocking|unsupported          the blocking C_WaitForSlotEvent works / answers 0x54
 *   locking require|refuse|any         C_Initialize without / with CKF_OS_LOCKING_OK answers
 *                                      CKR_CANT_LOCK (0xA); any: both are taken
 *   reset                              every token in, no rewrite and no injected failure
 *   count FUNCTION | waiters | slots   calls of a function, threads in the blocking wait,
 *                                      "id:in|out" of every slot seen
 * Each command gets one reply line: "OK", "OK <text>" or "ERR 0x<code> <text>".
 */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one command; the reply line goes to szReply (cut to ulReplyLen - 1 bytes). 0 for "OK". */
typedef int (*PFN_P11SHIM_Command)(const char* szLine, char* szReply, size_t ulReplyLen);

#ifdef __cplusplus
}
#endif
