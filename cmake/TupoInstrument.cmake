# tupo_instrument(<target>)
#
# Builds the target's C and C++ sources with function entry and exit hooks
# for tupo and links the target to tupo.dll. With MinGW GCC:
#   -pg -mfentry -mfentry-name=_penter   a 5-byte `call _penter` as the first
#                                        instruction of every function
#   -minstrument-return=call             a call of the exit hook before every
#                                        return (tupo.dll exports it under
#                                        GCC's name, __return__, too)
#   -fno-optimize-sibling-calls          a tail call would jump instead of
#                                        returning and lose its exit event
#   -gdwarf-4                            debug information dbghelp can read
# `-pg` also makes `main` call `_monstartup`, which tupo.dll exports as a no-op,
# so nothing of gprof is linked. With MSVC: /Gh /GH, and /Zi for names.
#
# tupo itself must never be built with these flags.
if(MSVC)
  set(TUPO_INSTRUMENT_FLAGS /Gh /GH /Zi)
else()
  set(TUPO_INSTRUMENT_FLAGS -pg -mfentry -mfentry-name=_penter -minstrument-return=call
                            -fno-optimize-sibling-calls -gdwarf-4)
endif()

function(tupo_instrument target)
  if(MSVC)
    target_link_options(${target} PRIVATE /DEBUG)
  endif()
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C,CXX>:${TUPO_INSTRUMENT_FLAGS}>")
  if(TARGET tupo::tupo)
    target_link_libraries(${target} PRIVATE tupo::tupo)
  elseif(TARGET tupo)
    target_link_libraries(${target} PRIVATE tupo)
  else()
    message(FATAL_ERROR "tupo_instrument(${target}): no tupo target; use find_package(tupo) first")
  endif()
endfunction()
