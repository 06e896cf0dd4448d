// Sends the requests of the published Signature Version 4 examples for S3 (bucket
// "examplebucket", the documentation's key pair) through the S3 client's own request set-up to
// 127.0.0.1:PORT and exits. Run under a clock fixed at the examples' moment, so that the
// signatures can be compared with the published ones.
#include "station/offsite/s3_client.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string port = argv[1];
    vantry::station::offsite::S3Endpoint endpoint;
    endpoint.endpoint = "http://s3.amazonaws.com";
    endpoint.bucket = "examplebucket";
    endpoint.pathStyle = false;
    endpoint.region = "us-east-1";
    endpoint.accessKey = "AKIAIOSFODNN7EXAMPLE";
    endpoint.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    endpoint.connectTo = { "examplebucket.s3.amazonaws.com:80:127.0.0.1:" + port };
    vantry::station::offsite::S3Client client(endpoint);
    vantry::common::HttpClient http;
    // GET Object with a range; GET Bucket Lifecycle; GET Bucket (list objects).
    auto get = client.baseRequest(vantry::common::HttpMethod::Get, "test.txt");
    get.headers.push_back("Range: bytes=0-9");
    http.perform(get);
    http.perform(client.baseRequest(vantry::common::HttpMethod::Get, "", "lifecycle="));
    http.perform(client.baseRequest(vantry::common::HttpMethod::Get, "", "max-keys=2&prefix=J"));
    return 0;
}
