# Writes OUT, a header that defines KESTRELON_JAR_SHA256 as the digest of JAR.
file(SHA256 ${JAR} digest)
set(text "#define KESTRELON_JAR_SHA256 \"${digest}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
