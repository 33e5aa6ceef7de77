# Run as a script at build time: makes in DIR the minisign key pair, the
# certificate authority and the server certificate (for 127.0.0.1) of the
# update test, the update settings source of the test build of the program
# (from TEMPLATE) and server.json, which tells the test where they are.
#   cmake -DDIR=... -DPORT=... -DTEMPLATE=... -P update_test_settings.cmake
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${DIR} OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "${cmd}: ${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${DIR})
run(minisign -G -f -W -p release.pub -s release.key)
run(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650
    -subj "/CN=dedu update test ca" -addext "basicConstraints=critical,CA:TRUE"
    -addext "keyUsage=critical,keyCertSign,cRLSign")
file(WRITE ${DIR}/server.ext "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                             "subjectAltName=IP:127.0.0.1\n")
run(openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr
    -subj "/CN=127.0.0.1")
run(openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650
    -extfile server.ext)

execute_process(COMMAND base64 -w0 release.pub WORKING_DIRECTORY ${DIR} OUTPUT_VARIABLE PUBKEY
                COMMAND_ERROR_IS_FATAL ANY)
set(ENDPOINT "https://127.0.0.1:${PORT}/latest.json")
set(CA_FILE "${DIR}/ca.pem")
configure_file(${TEMPLATE} ${DIR}/update_settings.cpp @ONLY)
file(WRITE ${DIR}/server.json "{\"port\": ${PORT}, \"endpoint\": \"${ENDPOINT}\", \"ca\": \"${DIR}/ca.pem\", "
     "\"cert\": \"${DIR}/server.pem\", \"key\": \"${DIR}/server.key\", \"minisign_key\": \"${DIR}/release.key\"}\n")
