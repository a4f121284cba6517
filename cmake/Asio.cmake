# Asio and Beast compiled once; every target that uses them links qx_asio.
add_library(qx_asio STATIC ${PROJECT_SOURCE_DIR}/src/platform/asio/asio_impl.cpp)
target_compile_definitions(qx_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(qx_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
